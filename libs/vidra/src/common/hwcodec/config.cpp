#include <array>
#include <limits>
#include <mutex>

#include "vidra/common/hwcodec.hpp"
#include "vyx_common/escaped_text.hpp"
#include "vyx_common/json/reader.hpp"
#include "vyx_common/json/writer.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/settings_file.hpp"

namespace vidra {

namespace {

constexpr const char* kTarget = "vidra::common::hwcodec";

constexpr std::array<std::string_view, 5> kFormatNames = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> kDeviceNames = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN",
};

namespace json = vyx_common::json;

// Why a text is unreadable. Nobody shows it (an unreadable text silently
// becomes the default configuration); it helps when debugging a test.
template <class T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string why) { return std::unexpected(std::move(why)); }
template <class R>
std::unexpected<std::string> fail_from(const R& r) {
  return std::unexpected(r.error().message);
}

Read<json::Kind> peek(json::TextCursor& c) {
  auto k = c.peek();
  if (!k) return fail_from(k);
  return *k;
}

// An enum name as a string, or as an object whose only member is the name
// with the value null.
template <size_t N>
Read<size_t> read_enum(json::TextCursor& c, const std::array<std::string_view, N>& names) {
  auto kind = peek(c);
  if (!kind) return std::unexpected(kind.error());
  std::string name;
  if (*kind == json::Kind::String) {
    auto s = c.read_string();
    if (!s) return fail_from(s);
    name = *s;
  } else if (*kind == json::Kind::Object) {
    if (auto s = c.begin_object(); !s) return fail_from(s);
    bool first = true;
    auto key = c.next_key(first);
    if (!key) return fail_from(key);
    if (!*key) return fail("enum object without a member");
    name = **key;
    auto value = peek(c);
    if (!value) return std::unexpected(value.error());
    if (*value != json::Kind::Null) return fail("enum object member not null");
    if (auto n = c.read_null(); !n) return fail_from(n);
    auto end = c.next_key(first);
    if (!end) return fail_from(end);
    if (*end) return fail("enum object with more than one member");
  } else {
    return fail("enum of another kind");
  }
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return fail("unknown variant " + name);
}

Read<std::string> read_text(json::TextCursor& c) {
  auto kind = peek(c);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::String) return fail("expected a string");
  auto s = c.read_string();
  if (!s) return fail_from(s);
  return std::string(*s);
}

Read<json::Number> read_integer(json::TextCursor& c) {
  auto kind = peek(c);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Number) return fail("expected an integer");
  auto n = c.read_number();
  if (!n) return fail_from(n);
  return *n;
}

// Only digits that fit 64 bits unsigned: no sign, fraction or exponent.
Read<uint64_t> read_signature(json::TextCursor& c) {
  auto n = read_integer(c);
  if (!n) return std::unexpected(n.error());
  if (n->type != json::Number::Type::Unsigned) return fail("signature not an unsigned integer");
  return n->u;
}

Read<int32_t> read_priority(json::TextCursor& c) {
  auto n = read_integer(c);
  if (!n) return std::unexpected(n.error());
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  if (n->type == json::Number::Type::Unsigned && n->u <= static_cast<uint64_t>(hi)) return static_cast<int32_t>(n->u);
  if (n->type == json::Number::Type::Signed && n->i >= lo && n->i <= hi) return static_cast<int32_t>(n->i);
  return fail("priority out of the signed 32-bit range");
}

constexpr std::array<std::string_view, 4> kEntryFields = {"name", "format", "priority", "hwdevice"};

Read<bool> read_entry_field(json::TextCursor& c, size_t field, CodecInfo& out) {
  switch (field) {
    case 0: {
      auto v = read_text(c);
      if (!v) return std::unexpected(v.error());
      out.name = std::move(*v);
      break;
    }
    case 1: {
      auto v = read_enum(c, kFormatNames);
      if (!v) return std::unexpected(v.error());
      out.format = static_cast<CodecFormat>(*v);
      break;
    }
    case 2: {
      auto v = read_priority(c);
      if (!v) return std::unexpected(v.error());
      out.priority = *v;
      break;
    }
    default: {
      auto v = read_enum(c, kDeviceNames);
      if (!v) return std::unexpected(v.error());
      out.hwdevice = static_cast<HwDeviceType>(*v);
      break;
    }
  }
  return true;
}

Read<CodecInfo> read_entry(json::TextCursor& c) {
  auto kind = peek(c);
  if (!kind) return std::unexpected(kind.error());
  CodecInfo entry;
  if (*kind == json::Kind::Object) {
    if (auto s = c.begin_object(); !s) return fail_from(s);
    std::array<bool, 4> seen{};
    bool first = true;
    for (;;) {
      auto key = c.next_key(first);
      if (!key) return fail_from(key);
      if (!*key) break;
      size_t field = kEntryFields.size();
      for (size_t i = 0; i < kEntryFields.size(); ++i)
        if (**key == kEntryFields[i]) field = i;
      if (field == kEntryFields.size()) {
        // "mc_name" among them: it exists only in memory.
        if (auto s = c.skip_value(); !s) return fail_from(s);
        continue;
      }
      if (seen[field]) return fail("duplicate field " + std::string(kEntryFields[field]));
      seen[field] = true;
      if (auto r = read_entry_field(c, field, entry); !r) return std::unexpected(r.error());
    }
    for (size_t i = 0; i < seen.size(); ++i)
      if (!seen[i]) return fail("missing field " + std::string(kEntryFields[i]));
    return entry;
  }
  if (*kind == json::Kind::Array) {
    if (auto s = c.begin_array(); !s) return fail_from(s);
    bool first = true;
    for (size_t field = 0; field < kEntryFields.size(); ++field) {
      auto more = c.next_element(first);
      if (!more) return fail_from(more);
      if (!*more) return fail("entry array with fewer than four elements");
      if (auto r = read_entry_field(c, field, entry); !r) return std::unexpected(r.error());
    }
    auto more = c.next_element(first);
    if (!more) return fail_from(more);
    if (*more) return fail("entry array with more than four elements");
    return entry;
  }
  return fail("entry neither object nor array");
}

Read<std::vector<CodecInfo>> read_entries(json::TextCursor& c) {
  auto kind = peek(c);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Array) return fail("codec list not an array");
  if (auto s = c.begin_array(); !s) return fail_from(s);
  std::vector<CodecInfo> out;
  bool first = true;
  for (;;) {
    auto more = c.next_element(first);
    if (!more) return fail_from(more);
    if (!*more) return out;
    auto entry = read_entry(c);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
}

constexpr std::array<std::string_view, 3> kConfigFields = {"signature", "ram_encode", "ram_decode"};

Read<bool> read_config_field(json::TextCursor& c, size_t field, HwCodecConfig& out) {
  if (field == 0) {
    auto v = read_signature(c);
    if (!v) return std::unexpected(v.error());
    out.signature = *v;
    return true;
  }
  auto v = read_entries(c);
  if (!v) return std::unexpected(v.error());
  (field == 1 ? out.ram_encode : out.ram_decode) = std::move(*v);
  return true;
}

Read<HwCodecConfig> read_config(json::TextCursor& c) {
  auto kind = peek(c);
  if (!kind) return std::unexpected(kind.error());
  HwCodecConfig config;
  if (*kind == json::Kind::Object) {
    if (auto s = c.begin_object(); !s) return fail_from(s);
    std::array<bool, 3> seen{};
    bool first = true;
    for (;;) {
      auto key = c.next_key(first);
      if (!key) return fail_from(key);
      if (!*key) return config;
      size_t field = kConfigFields.size();
      for (size_t i = 0; i < kConfigFields.size(); ++i)
        if (**key == kConfigFields[i]) field = i;
      if (field == kConfigFields.size()) {
        if (auto s = c.skip_value(); !s) return fail_from(s);
        continue;
      }
      if (seen[field]) return fail("duplicate field " + std::string(kConfigFields[field]));
      seen[field] = true;
      if (auto r = read_config_field(c, field, config); !r) return std::unexpected(r.error());
    }
  }
  if (*kind == json::Kind::Array) {
    if (auto s = c.begin_array(); !s) return fail_from(s);
    bool first = true;
    for (size_t field = 0; field < kConfigFields.size(); ++field) {
      auto more = c.next_element(first);
      if (!more) return fail_from(more);
      if (!*more) return config;  // missing trailing elements keep their defaults
      if (auto r = read_config_field(c, field, config); !r) return std::unexpected(r.error());
    }
    auto more = c.next_element(first);
    if (!more) return fail_from(more);
    if (*more) return fail("configuration array with more than three elements");
    return config;
  }
  return fail("configuration neither object nor array");
}

// --- writing ---

void write_entry(json::Writer& w, const CodecInfo& e) {
  w.begin_object();
  w.key("name");
  w.string(e.name);
  w.key("format");
  w.string(codec_format_name(e.format));
  w.key("priority");
  w.integer(e.priority);
  w.key("hwdevice");
  w.string(hwdevice_type_name(e.hwdevice));
  w.end_object();
}

void write_list(json::Writer& w, const std::vector<CodecInfo>& list) {
  w.begin_array();
  for (const auto& e : list) write_entry(w, e);
  w.end_array();
}

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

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
    out += i + 1 < list.size() ? "},\n" : "}\n";
  }
  indent(out, 1);
  out += "]";
}

// Quoted with backslash escapes, as a debug text shows a string.
void debug_string(std::string& out, std::string_view s) {
  out += '"';
  out += vyx_common::escape_text(s);
  out += '"';
}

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
    out += fmt::format(", format: {}, priority: {}, hwdevice: {} }}", codec_format_name(e.format), e.priority,
                       hwdevice_type_name(e.hwdevice));
  }
  out += ']';
}

// --- the "_hwcodec" file and the process-wide cache ---

struct HwcodecFileRecord {
  std::string config;
  static std::expected<HwcodecFileRecord, std::string> read_toml(const toml::table& t) {
    HwcodecFileRecord r;
    if (auto v = t["config"].value<std::string>()) r.config = *v;
    return r;
  }
  void write_toml(vyx_common::TomlTable& out) const { out.add("config", config); }
};

// Separate locks, never held together: the set writes the cache before the
// flag and the get reads the flag before the cache, so a get that sees the
// flag always finds a configuration. Never destroyed: the check thread may
// still read the flag at exit.
struct Cache {
  std::mutex lock;
  std::optional<HwCodecConfig> config;
};
struct ReadyFlag {
  std::mutex lock;
  bool ready = false;
};
Cache& hwcodec_config_cache() {
  static auto* c = new Cache;
  return *c;
}
ReadyFlag& hwcodec_config_ready_flag() {
  static auto* f = new ReadyFlag;
  return *f;
}

}  // namespace

std::string_view codec_format_name(CodecFormat f) { return kFormatNames.at(static_cast<size_t>(f)); }
std::string_view hwdevice_type_name(HwDeviceType t) { return kDeviceNames.at(static_cast<size_t>(t)); }

std::expected<HwCodecConfig, std::string> parse_hwcodec_config(std::string_view text) {
  json::TextReader reader(text);
  auto config = read_config(reader);
  if (!config) return std::unexpected(config.error());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().message);
  return std::move(*config);
}

std::string hwcodec_config_to_json(const HwCodecConfig& config) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("signature");
  w.integer(config.signature);
  w.key("ram_encode");
  write_list(w, config.ram_encode);
  w.key("ram_decode");
  write_list(w, config.ram_decode);
  w.end_object();
  return out;
}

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
  HwCodecConfig config = parse_hwcodec_config(text).value_or(HwCodecConfig{});
  LOG_INFO(kTarget, "set hwcodec config");
  LOG_DEBUG(kTarget, "{}", hwcodec_config_debug_text(config));
  vyx_common::store_settings_file("_hwcodec", HwcodecFileRecord{hwcodec_config_to_pretty_json(config)});
  {
    auto& cache = hwcodec_config_cache();
    std::lock_guard lk(cache.lock);
    cache.config = std::move(config);
  }
  auto& flag = hwcodec_config_ready_flag();
  std::lock_guard lk(flag.lock);
  flag.ready = true;
}

std::optional<HwCodecConfig> hwcodec_config_get() {
  if (!hwcodec_config_ready()) return std::nullopt;
  auto& cache = hwcodec_config_cache();
  std::lock_guard lk(cache.lock);
  return cache.config;
}

bool hwcodec_config_ready() {
  auto& flag = hwcodec_config_ready_flag();
  std::lock_guard lk(flag.lock);
  return flag.ready;
}

}  // namespace vidra
