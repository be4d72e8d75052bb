// The hardware-codec configuration: which encoders and decoders work on the
// machine, as found by a check outside this process. The service only reads,
// logs, stores, caches and hands it out again; it never interprets it.
//
// JSON form (both writers, whatever order was read):
//   {"signature":7,"ram_encode":[{"name":"h264_vt","format":"H264",
//    "priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],"ram_decode":[]}
// The reader also takes the array forms [signature, ram_encode, ram_decode]
// (trailing elements may be missing) and [name, format, priority, hwdevice],
// and an enum name as {"VP9":null}.
//
// Log target "vidra::common::hwcodec".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vidra {

enum class CodecFormat : uint8_t { H264, H265, VP8, VP9, AV1 };

// Numbered as the hardware device types of the usual media library, up to
// and including VULKAN.
enum class HwDeviceType : uint8_t {
  None,
  Vdpau,
  Cuda,
  Vaapi,
  Dxva2,
  Qsv,
  VideoToolbox,
  D3d11va,
  Drm,
  OpenCl,
  MediaCodec,
  Vulkan,
};

std::string_view codec_format_name(CodecFormat f);    // "H264", ...
std::string_view hwdevice_type_name(HwDeviceType t);  // "AV_HWDEVICE_TYPE_NONE", ...

struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;  // in memory only: never read or written as JSON
  CodecFormat format = CodecFormat::H264;
  int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::None;
  bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
  uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  bool operator==(const HwCodecConfig&) const = default;
};

// The configuration, or the reader's error text for a text that is not one
// (no partial result).
std::expected<HwCodecConfig, std::string> parse_hwcodec_config(std::string_view text);
// Compact JSON; cannot fail.
std::string hwcodec_config_to_json(const HwCodecConfig& config);
// Two-space indented JSON without a final line break; cannot fail.
std::string hwcodec_config_to_pretty_json(const HwCodecConfig& config);
// "HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }".
std::string hwcodec_config_debug_text(const HwCodecConfig& config);

// Reads the text (an unreadable one gives the default configuration,
// silently), logs it, writes the "_hwcodec" settings file, caches it and
// sets the ready flag. A failed store is logged; the cache is set anyway.
void hwcodec_config_set(std::string_view text);
// A copy of the configuration set in this process; none before the first
// set (the file is never read).
std::optional<HwCodecConfig> hwcodec_config_get();
bool hwcodec_config_ready();

// Starts the check child at most once per process, on a detached thread,
// unless option "enable-hwcodec" is "N" or a configuration is ready.
// Returns at once.
void hwcodec_check();

// How the check child is run; tests shorten the times and run a program of
// their own. Set before the first hwcodec_check.
struct HwcodecCheckSettings {
  // The program to run; none: the running executable (/proc/self/exe).
  std::optional<std::string> executable;
  int polls = 30;
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds pause_before_report{30};
  // Called as the check thread's last act.
  std::function<void()> on_finished;
};
void set_hwcodec_check_settings(HwcodecCheckSettings settings);

// The executable path from the text of the /proc/self/exe link: none when
// the file was deleted (" (deleted)") or the path ends in no file name.
std::optional<std::string> executable_from_link_text(std::string_view link);
// "exit status: 3", "signal: 9 (SIGKILL)", from a waitid result.
std::string child_status_text(int code, int status);

}  // namespace vidra
