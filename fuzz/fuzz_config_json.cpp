// The SyncConfig payload reader on hostile text: reading straight from the
// text and from a buffered value must agree, and a payload that reads must
// write and read back as the same records.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vyx_common/config_json.hpp"

using namespace vyx_common;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using Payload = json::Result<std::unique_ptr<ConfigPair>>;

Payload from_text(std::string_view text) {
  json::TextReader r(text);
  auto p = read_sync_config_from_json(r);
  if (!p) return p;
  if (auto s = r.finish(); !s) return std::unexpected(s.error());
  return p;
}

Payload from_buffer(std::string_view text) {
  json::TextReader r(text);
  auto v = r.capture();
  if (!v) return std::unexpected(v.error());
  if (auto s = r.finish(); !s) return std::unexpected(s.error());
  return read_sync_config_from_buffer(*v);
}

bool same(const std::unique_ptr<ConfigPair>& a, const std::unique_ptr<ConfigPair>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Payload a = from_text(text);
  Payload b = from_buffer(text);
  if (a.has_value() != b.has_value()) {
    // The one difference of the two modes: a value passed over in the text is
    // checked for syntax only, while a buffered value also holds its numbers,
    // so a number beyond the double range fails there alone.
    const Payload& failed = a ? b : a;
    check(failed.error().message == "number out of range");
    return 0;
  }
  if (!a) return 0;
  check(same(*a, *b));

  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_data_sync_config(w, a->get());
  w.end_object();
  // {"c":<payload>}
  check(out.starts_with("{\"c\":") && out.ends_with("}"));
  Payload again = from_text(std::string_view(out).substr(5, out.size() - 6));
  check(again.has_value());
  check(same(*a, *again));
  return 0;
}
