// The trusted-device list reader on hostile text: the stored list opens to
// whatever was sealed into it, possibly by an older or foreign writer. An
// accepted list must write back to a text that reads as the same list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyx_common/trusted_devices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = vyx_common::trusted_devices_from_json(text);
  if (!list) return 0;
  auto again = vyx_common::trusted_devices_from_json(vyx_common::trusted_devices_to_json(*list));
  // Texts that are not UTF-8 are written with U+FFFD, so compare only what
  // the writer keeps byte for byte: the count, hwids and times.
  if (!again || again->size() != list->size()) abort();
  for (size_t i = 0; i < list->size(); ++i)
    if ((*again)[i].hwid != (*list)[i].hwid || (*again)[i].time != (*list)[i].time) abort();
  return 0;
}
