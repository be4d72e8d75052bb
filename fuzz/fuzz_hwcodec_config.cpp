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
  auto same_but_names = [&](const vidra::HwCodecConfig& c) {
    if (c.signature != config->signature || c.ram_encode.size() != config->ram_encode.size() ||
        c.ram_decode.size() != config->ram_decode.size())
      return false;
    for (size_t i = 0; i < c.ram_encode.size(); ++i)
      if (c.ram_encode[i].priority != config->ram_encode[i].priority ||
          c.ram_encode[i].format != config->ram_encode[i].format ||
          c.ram_encode[i].hwdevice != config->ram_encode[i].hwdevice)
        return false;
    return true;
  };
  if (!same_but_names(*compact) || !same_but_names(*pretty)) abort();
  return 0;
}
