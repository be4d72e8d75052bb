// Whole IPC frames through the Data decoder. A frame that decodes must write
// back to a text that decodes to the same message and writes identically.
#include "ipc/messages/data_json.hpp"
#include "vyx_common/utf8.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace messages = corvane::ipc::messages;

namespace {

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
  // The connection hands the decoder only valid UTF-8.
  if (!vyx_common::valid_utf8(text)) return 0;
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
