// CONNECT reply reader on hostile proxy replies. Input: one byte seeding the
// read sizes, then the bytes the proxy sends. Checks that the outcome does
// not depend on how the bytes are cut into reads, that the bytes behind a
// reply are kept whole for the tunnel, and that the header text stays
// within its cap.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy_connect/connect_reply.hpp"

using namespace vyx_common;

namespace {

struct Outcome {
  bool complete = false;
  bool ok = false;
  std::string text;
  std::string tunnel;  // surplus plus what was never fed
};

Outcome run(const uint8_t* data, size_t size, uint8_t seed, bool one_piece) {
  ConnectReplyReader reader;
  Outcome out;
  uint32_t state = seed | 1u;
  size_t pos = 0;
  while (pos < size) {
    size_t n = size - pos;
    if (!one_piece) {
      state = state * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (state >> 16) % 64);
    }
    auto r = reader.feed({data + pos, n});
    pos += n;
    if (r) {
      out.complete = true;
      out.ok = r->has_value();
      out.text = out.ok ? "ok" : r->error().display();
      break;
    }
  }
  if (!out.complete) out.text = reader.end_of_stream().display();
  if (out.ok) {
    out.tunnel.assign(reader.surplus().begin(), reader.surplus().end());
    out.tunnel.append(reinterpret_cast<const char*>(data + pos), size - pos);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t seed = data[0];
  ++data;
  --size;
  auto whole = run(data, size, seed, true);
  auto cut = run(data, size, seed, false);
  if (whole.complete != cut.complete || whole.ok != cut.ok || whole.text != cut.text) std::abort();
  if (whole.tunnel != cut.tunnel) std::abort();
  if (whole.ok && whole.tunnel.size() + kConnectReplyLimit < size) std::abort();
  return 0;
}
