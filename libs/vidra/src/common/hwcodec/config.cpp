/*
 * Converts the codec configuration between text and structs and holds the current one for the
 * process. Field tables and codec specializations drive the compact JSON in both directions, while
 * the indented and debug forms are assembled by hand. Setting a configuration parses the text,
 * logs it, stores the indented form in the settings file and finally swaps the cache. Queries look
 * only at the cache. Enum values double as indexes into the name arrays, so enums and arrays must
 * change together.
 */
#include <array>
#include <mutex>
#include <utility>

#include "vidra/common/hwcodec.hpp"
#include "vyx_common/escaped_text.hpp"
#include "vyx_common/json/codec.hpp"
#include "vyx_common/json/enum.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/process_global.hpp"
#include "vyx_common/settings_file.hpp"

namespace vidra {

namespace {

constexpr const char* kTarget = "vidra::common::hwcodec";

// Indexed by the enum value: VP9 is 3 and takes the fourth name. The same position is used when a
// name is read back, so a swapped pair would change what stored text means.
constexpr std::array<std::string_view, 5> kFormatNames = {"H264", "H265", "VP8", "VP9", "AV1"};
// The order must match HwDeviceType in the same way: VideoToolbox is 6 and finds its name at index
// 6.
constexpr std::array<std::string_view, 12> kDeviceNames = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN",
};

namespace json = vyx_common::json;

// Unit-only enums: the name as a string, or {"Name":null}.
constexpr json::EnumInfo kFormatInfo{"CodecFormat", kFormatNames, {}};
constexpr json::EnumInfo kDeviceInfo{"HwDeviceType", kDeviceNames, {}};

// Member tables in declaration order. `mc_name` is not in the table: it
// exists only in memory.
constexpr auto kEntryFields =
    json::fields(json::field("name", &CodecInfo::name), json::field("format", &CodecInfo::format),
                 json::field("priority", &CodecInfo::priority), json::field("hwdevice", &CodecInfo::hwdevice));
// The order here is also the order of the written members and of the array form. In [7, []] the 7
// is the signature and the empty list is ram_encode, while ram_decode keeps its default.
constexpr auto kConfigFields = json::fields(json::field("signature", &HwCodecConfig::signature),
                                            json::field("ram_encode", &HwCodecConfig::ram_encode),
                                            json::field("ram_decode", &HwCodecConfig::ram_decode));

// An enum of unit variants only: its name as a string, or the tag object
// {"Name":null}, as the "t" of a tagged value is read.
template <class E>
json::Status read_unit_enum(json::TextCursor& c, const json::EnumInfo& info, E& out) {
  // The result is the position of the name in the info's list, so "VP9" gives 3, which the cast
  // below turns into CodecFormat::VP9. An error is passed on and leaves out untouched.
  auto v = json::read_variant_tag(c, info);
  if (!v) return std::unexpected(v.error());
  out = static_cast<E>(*v);
  return {};
}

}  // namespace
}  // namespace vidra

namespace vyx_common::json {

// These specializations must be declared before the parsing and writing functions further down
// first use them, which is why the namespace is opened in the middle of the file.
template <>
struct Codec<vidra::CodecFormat> {
  static Status read(TextCursor& c, vidra::CodecFormat& out) {
    return vidra::read_unit_enum(c, vidra::kFormatInfo, out);
  }
  // Writes the plain string form even if the value was read from a tag object.
  static void write(Writer& w, vidra::CodecFormat v) { w.string(vidra::codec_format_name(v)); }
};

template <>
struct Codec<vidra::HwDeviceType> {
  static Status read(TextCursor& c, vidra::HwDeviceType& out) {
    return vidra::read_unit_enum(c, vidra::kDeviceInfo, out);
  }
  static void write(Writer& w, vidra::HwDeviceType v) { w.string(vidra::hwdevice_type_name(v)); }
};

// An entry: every member required, from an object or a four-element array.
template <>
struct Codec<vidra::CodecInfo> {
  template <class Src>
  static Status read(Src& src, vidra::CodecInfo& out) {
    return read_fields_or_array(src, out, "struct CodecInfo", vidra::kEntryFields);
  }
  // An mc_name is lost in a round trip through JSON, because the table has no entry for it.
  static void write(Writer& w, const vidra::CodecInfo& v) { write_fields(w, v, vidra::kEntryFields); }
};

}  // namespace vyx_common::json

namespace vidra {
namespace {

// --- the pretty form ---

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Appends the list at a fixed depth: entries at four spaces, their members at six and the closing
// bracket at two. The caller has already written the key and its indentation, so the opening
// bracket continues that line.
void pretty_list(std::string& out, const std::vector<CodecInfo>& list) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    indent(out, 2);
    out += "{\n";
    indent(out, 3);
    out += "\"name\": ";
    // The name is free text and may hold quotes or control characters, so it has to be escaped and
    // not merely wrapped in quotes.
    json::append_json_string(out, e.name);
    out += ",\n";
    indent(out, 3);
    out += "\"format\": ";
    json::append_json_string(out, codec_format_name(e.format));
    out += ",\n";
    indent(out, 3);
    out += "\"priority\": " + std::to_string(e.priority) + ",\n";
    indent(out, 3);
    out += "\"hwdevice\": ";
    json::append_json_string(out, hwdevice_type_name(e.hwdevice));
    out += "\n";
    indent(out, 2);
    // The comma goes only between entries; one after the last would make the JSON invalid.
    out += i + 1 < list.size() ? "},\n" : "}\n";
  }
  indent(out, 1);
  out += "]";
}

// Quoted with backslash escapes, as a debug text shows a string.
void debug_string(std::string& out, std::string_view s) {
  out += vyx_common::quote_text(s);
}

// Unlike the JSON forms, this one shows mc_name, as None or Some with the quoted text.
void debug_list(std::string& out, const std::vector<CodecInfo>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    if (i) out += ", ";
    out += "CodecInfo { name: ";
    debug_string(out, e.name);
    out += ", mc_name: ";
    if (e.mc_name) {
      out += "Some(";
      debug_string(out, *e.mc_name);
      out += ')';
    } else {
      out += "None";
    }
    // The doubled brace at the end of the format string prints one closing brace.
    out += fmt::format(", format: {}, priority: {}, hwdevice: {} }}", codec_format_name(e.format), e.priority,
                       hwdevice_type_name(e.hwdevice));
  }
  out += ']';
}

// --- the "_hwcodec" file and the process-wide cache ---

struct HwcodecFileRecord {
  std::string config;
  // A missing key or a value that is not a string leaves config empty; neither is reported as an
  // error.
  static std::expected<HwcodecFileRecord, std::string> read_toml(const toml::table& t) {
    HwcodecFileRecord r;
    if (auto v = t["config"].value<std::string>()) r.config = *v;
    return r;
  }
  void write_toml(vyx_common::TomlTable& out) const { out.add("config", config); }
};

// The cached configuration; holding one is what makes it ready, so a reader
// never finds the flag set without a configuration.
using Cache = vyx_common::Guarded<std::optional<HwCodecConfig>>;
// Created on first use; C++ makes that initialisation of a local static happen once even when
// several threads arrive together.
Cache& hwcodec_config_cache() {
  static vyx_common::NoDestructor<Cache> c;
  return *c;
}

}  // namespace

// at() throws std::out_of_range for a value outside the enum, where plain indexing would read past
// the array. The returned view refers to a literal and stays valid for the life of the process.
std::string_view codec_format_name(CodecFormat f) { return kFormatNames.at(static_cast<size_t>(f)); }
std::string_view hwdevice_type_name(HwDeviceType t) { return kDeviceNames.at(static_cast<size_t>(t)); }

// The text {"signature":7} is accepted and gives signature 7 with two empty lists, whereas an
// entry inside a list must have all its members.
std::expected<HwCodecConfig, std::string> parse_hwcodec_config(std::string_view text) {
  json::TextReader reader(text);
  HwCodecConfig config;
  // Every member may be missing, also from a short array.
  auto read = json::read_fields_or_array(reader, config, "struct HwCodecConfig", kConfigFields, 0);
  // Runs only after a successful read, so that the first error is the one reported. If it fails,
  // the configuration already filled in is dropped.
  if (read) read = reader.finish();
  if (!read) return std::unexpected(std::move(read.error().message));
  return config;
}

std::string hwcodec_config_to_json(const HwCodecConfig& config) {
  std::string out;
  json::Writer w(out);
  json::write_fields(w, config, kConfigFields);
  return out;
}

// Member names and order are spelled out here separately from the field tables, so a new member
// has to be added in both places. An empty list stays on its key's line as [].
std::string hwcodec_config_to_pretty_json(const HwCodecConfig& config) {
  std::string out = "{\n  \"signature\": " + std::to_string(config.signature) + ",\n  \"ram_encode\": ";
  pretty_list(out, config.ram_encode);
  out += ",\n  \"ram_decode\": ";
  pretty_list(out, config.ram_decode);
  out += "\n}";
  return out;
}

std::string hwcodec_config_debug_text(const HwCodecConfig& config) {
  std::string out = "HwCodecConfig { signature: " + std::to_string(config.signature) + ", ram_encode: ";
  debug_list(out, config.ram_encode);
  out += ", ram_decode: ";
  debug_list(out, config.ram_decode);
  out += " }";
  return out;
}

void hwcodec_config_set(std::string_view text) {
  // Text that cannot be parsed still replaces the cached configuration, with signature 0 and empty
  // lists, and the process then counts as ready.
  HwCodecConfig config = parse_hwcodec_config(text).value_or(HwCodecConfig{});
  LOG_INFO(kTarget, "set hwcodec config");
  LOG_DEBUG(kTarget, "{}", hwcodec_config_debug_text(config));
  // Logging and storing must come before the swap below, which moves the configuration away and
  // leaves nothing dependable to write.
  vyx_common::store_settings_file("_hwcodec", HwcodecFileRecord{hwcodec_config_to_pretty_json(config)});
  // The previous configuration is released after the lock.
  auto previous = hwcodec_config_cache().with([&](auto& c) { return std::exchange(c, std::move(config)); });
}

// Gives an empty optional until the first set, which differs from a default configuration that was
// set.
std::optional<HwCodecConfig> hwcodec_config_get() {
  return hwcodec_config_cache().snapshot();
}

// Tests only for presence, so a default configuration left by unreadable text also counts, and
// hwcodec_check then starts nothing.
bool hwcodec_config_ready() {
  return hwcodec_config_cache().read([](const auto& c) { return c.has_value(); });
}

}  // namespace vidra
