// The codec configuration reader on hostile text: it arrives from another
// process in a message. An accepted configuration must write, in both forms,
// to texts that read back as the same configuration.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vidra/common/hwcodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vidra::parse_hwcodec_config(text);
  if (!config) return 0;
  (void)vidra::hwcodec_config_debug_text(*config);
  auto compact = vidra::parse_hwcodec_config(vidra::hwcodec_config_to_json(*config));
  auto pretty = vidra::parse_hwcodec_config(vidra::hwcodec_config_to_pretty_json(*config));
  if (!compact || !pretty) abort();
  // Names that are not UTF-8 are written with U+FFFD; everything else is kept.
  auto same_entries = [](const std::vector<vidra::CodecInfo>& a, const std::vector<vidra::CodecInfo>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].priority != b[i].priority || a[i].format != b[i].format || a[i].hwdevice != b[i].hwdevice)
        return false;
    return true;
  };
  auto same_but_names = [&](const vidra::HwCodecConfig& c) {
    return c.signature == config->signature && same_entries(c.ram_encode, config->ram_encode) &&
           same_entries(c.ram_decode, config->ram_decode);
  };
  if (!same_but_names(*compact) || !same_but_names(*pretty)) abort();
  return 0;
}
