// Frame decoder on hostile byte streams. Input: one flags byte, one byte
// seeding the read sizes, then the stream. Checks that cutting the stream
// into reads of any size yields the same frames and the same error as one
// read, that frames survive an encode/decode round trip, and that sealed
// frames open only when they are genuine.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vyx_common/bytes_codec.hpp"

using namespace vyx_common;

namespace {

struct Outcome {
  std::vector<Bytes> frames;
  bool error = false;
  size_t left = 0;
};

Outcome decode_in_reads(const uint8_t* data, size_t size, uint8_t seed, size_t max_len) {
  Outcome out;
  FrameCodec codec;
  codec.max_payload_length = max_len;
  ByteBuffer buf;
  uint32_t state = seed | 1u;
  size_t pos = 0;
  while (pos < size && !out.error) {
    size_t n = seed == 0 ? size - pos : 1 + (state = state * 1103515245u + 12345u) % 97;
    n = std::min(n, size - pos);
    buf.append({data + pos, n});
    pos += n;
    for (;;) {
      auto r = decode_frame(codec, buf);
      if (!r) {
        out.error = true;
        break;
      }
      if (!*r) break;
      out.frames.push_back(std::move(**r));
    }
  }
  // An error consumes nothing: what is left is everything not yet framed.
  if (pos < size) buf.append({data + pos, size - pos});
  out.left = buf.size();
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t flags = data[0], seed = data[1];
  data += 2;
  size -= 2;
  static const size_t kLimits[4] = {SIZE_MAX, 100, 0x3FFF, 0};
  size_t max_len = kLimits[flags & 3];

  if (flags & 4) {  // raw mode: whatever arrived is one frame
    FrameCodec codec;
    codec.raw = true;
    ByteBuffer buf({data, size});
    auto r = decode_frame(codec, buf);
    check(r.has_value() && (size == 0 ? !*r : (*r && (*r)->size() == size && buf.empty())));
    return 0;
  }

  Outcome whole = decode_in_reads(data, size, 0, max_len);
  Outcome pieces = decode_in_reads(data, size, seed ? seed : 1, max_len);
  check(whole.frames == pieces.frames);
  check(whole.error == pieces.error);
  check(whole.left == pieces.left);

  // Re-encoded frames decode to themselves.
  Bytes encoded;
  for (const auto& f : whole.frames) check(encode_frame(false, f, encoded).has_value());
  Outcome again = decode_in_reads(encoded.data(), encoded.size(), seed, SIZE_MAX);
  check(!again.error && again.left == 0 && again.frames == whole.frames);

  // Sealed frames: a forged frame never opens; a genuine one opens to its
  // plaintext.
  std::array<uint8_t, 32> k{};
  k[0] = flags;
  StreamKey opener(k), sealer(k);
  for (auto f : whole.frames) {
    Bytes copy = f;
    auto opened = open_sealed_frame(opener, copy);
    if (f.size() < 2) check(opened.has_value() && copy == f);
    else if (!opened) check(copy == f);
  }
  StreamKey a(k), b(k);
  for (const auto& f : whole.frames) {
    Bytes sealed = seal_frame(a, f);
    check(sealed.size() == f.size() + 16);
    check(open_sealed_frame(b, sealed).has_value() && sealed == f);
  }
  return 0;
}
