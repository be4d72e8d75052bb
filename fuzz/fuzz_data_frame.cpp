// Whole IPC frames through the Data decoder. A frame that decodes must write
// back to a text that decodes to the same message and writes identically.
#include "ipc/messages/data_json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace messages = corvane::ipc::messages;

namespace {

// The connection hands the decoder only valid UTF-8.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// A cursor coordinate beyond the float32 range is written as null, which
// does not read back: the one value that does not survive a round trip.
bool has_non_finite(const messages::Data& d) {
  if (auto* w = std::get_if<messages::data::Whiteboard>(&d)) {
    if (auto* c = std::get_if<messages::Cursor>(&w->value.second)) return !std::isfinite(c->x) || !std::isfinite(c->y);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(text)) return 0;
  auto first = messages::read_data_from_json(text);
  if (!first) return 0;
  std::string written = messages::write_data(*first);
  auto second = messages::read_data_from_json(written);
  if (!second) {
    if (has_non_finite(*first)) return 0;
    std::abort();
  }
  if (!(*second == *first) || messages::write_data(*second) != written) std::abort();
  return 0;
}
