/*
 * Applies a client configuration held as Base64 text of a JSON object. The loader finds the text
 * in a file placed relative to the program; it is then decoded, checked as UTF-8 and parsed as a
 * whole before a setting is touched, so a document that fails to parse changes nothing. The
 * application name, the defaults and the overrides are taken out in turn, and the string members
 * left over become preset settings. Results go into option maps shared through vyx_common, and
 * failures are logged, not returned.
 */
#include "common/custom_client_config.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "vyx_common/json/reader.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/option_maps.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/utf8.hpp"

namespace corvane::common {

namespace {

constexpr const char* kTarget = "libcorvane::common";

namespace json = vyx_common::json;
using LookupMap = std::map<std::string, std::string_view, std::less<>>;

enum class Mode { Default, Override };

std::string replaced(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

template <size_t N>
LookupMap lookup_map(const std::array<std::string_view, N>& keys) {
  LookupMap m;
  // Maps the dashed spelling to the key as declared: some_key is found under some-key. The values
  // are views, so the key arrays have to outlive the map.
  for (std::string_view k : keys) m.emplace(replaced(k, '_', '-'), k);
  return m;
}

struct LookupMaps {
  LookupMap display = lookup_map(vyx_common::display_setting_keys);
  LookupMap local = lookup_map(vyx_common::local_setting_keys);
  LookupMap settings = lookup_map(vyx_common::setting_keys);
  LookupMap builtin = lookup_map(vyx_common::builtin_setting_keys);
};

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // Room for three bytes per four characters, plus three for a remainder. For 10 characters that
  // is 10 / 4 * 3 + 3 = 9, more than the decoder can fill.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder reports where it stopped and doesn't treat leftover text as
  // an error. Comparing it with the end of the text makes it one, so a stray character or line
  // break refuses the whole text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The members of the top-level object, the later of a repeated name
// counting, each kept as a validated buffered value.
std::optional<std::map<std::string, json::Value>> parse_members(json::TextReader& r) {
  std::map<std::string, json::Value> members;
  auto kind = r.peek();
  if (!kind || *kind != json::Kind::Object || !r.begin_object()) return std::nullopt;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::nullopt;
    // No key, but no error either, is the end of the object.
    if (!*key) break;
    std::string name(**key);
    auto value = r.capture();
    if (!value) return std::nullopt;
    members.insert_or_assign(std::move(name), *value);
  }
  if (!r.finish()) return std::nullopt;
  return members;
}

std::optional<std::string> string_value(const json::Value& v) {
  json::BufferReader r(v);
  auto kind = r.peek();
  if (!kind || *kind != json::Kind::String) return std::nullopt;
  auto s = r.read_string();
  if (!s) return std::nullopt;
  return std::string(*s);
}

void merge_custom_settings(const json::Value& section, const LookupMaps& maps, Mode mode) {
  const bool def = mode == Mode::Default;
  // The four maps stay locked for the whole merge, taken in the order
  // display, local, settings, built-in and released in reverse.
  vyx_common::OptionMap::Exclusive display(def ? vyx_common::default_display_settings_map()
                                               : vyx_common::override_display_settings_map());
  vyx_common::OptionMap::Exclusive local(def ? vyx_common::default_local_settings_map()
                                             : vyx_common::override_local_settings_map());
  vyx_common::OptionMap::Exclusive settings(def ? vyx_common::default_settings_map()
                                                : vyx_common::override_settings_map());
  // The built-in settings have one map for both modes, so defaults and overrides are written to
  // the same place.
  vyx_common::OptionMap::Exclusive builtin(vyx_common::builtin_settings_map());

  json::BufferReader r(section);
  auto kind = r.peek();
  // A section that isn't an object is passed over without a log line.
  if (!kind || *kind != json::Kind::Object || !r.begin_object()) return;
  // Ascending byte order of names; for a repeated name the later counts.
  std::map<std::string, std::optional<std::string>> members;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key || !*key) break;
    std::string name(**key);
    auto value = r.capture();
    if (!value) break;
    // A value that isn't a string is stored as empty and still displaces an earlier string: {"a":
    // "x", "a": 1} sets nothing for a.
    members.insert_or_assign(std::move(name), string_value(*value));
  }

  for (auto& [name, value] : members) {
    if (!value) continue;
    const std::pair<const LookupMap*, vyx_common::OptionMap::Exclusive*> tables[] = {
        {&maps.display, &display}, {&maps.local, &local}, {&maps.settings, &settings}, {&maps.builtin, &builtin}};
    bool found = false;
    for (auto [lookup, target] : tables) {
      // The lookup maps are keyed by dashed names, so a name written with an underscore isn't
      // found here even if it is a declared key, and goes on to the fallback. The first table that
      // matches takes the value, under the declared spelling.
      if (auto it = lookup->find(name); it != lookup->end()) {
        target->insert(std::string(it->second), *value);
        found = true;
        break;
      }
    }
    if (found) continue;
    // A name without a match goes into all four maps in both spellings. a_b-c becomes a-b-c and
    // a_b_c, so the mixed form itself isn't stored.
    std::string dashed = replaced(name, '_', '-');
    std::string underscored = replaced(dashed, '-', '_');
    for (auto [lookup, target] : tables) {
      (void)lookup;
      target->insert(underscored, *value);
      target->insert(dashed, *value);
    }
  }
}

}  // namespace

void apply_custom_client_config(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) {
    LOG_ERROR(kTarget, "Failed to decode custom client config");
    return;
  }
  std::string_view doc(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::optional<std::map<std::string, json::Value>> members;
  json::TextReader reader(doc);
  if (vyx_common::valid_utf8(doc)) members = parse_members(reader);
  if (!members) {
    LOG_ERROR(kTarget, "Failed to parse custom client config");
    return;
  }

  if (auto it = members->find("app-name"); it != members->end()) {
    // Only a single path component is accepted: the name becomes part of
    // paths that a root process writes.
    if (auto name = string_value(it->second)) vyx_common::set_app_name(std::move(*name));
    // Erased even when the value was no string, as are the two sections below, so the last loop
    // sees just the unreserved members.
    members->erase(it);
  }
  LookupMaps maps;
  if (auto it = members->find("default-settings"); it != members->end()) {
    merge_custom_settings(it->second, maps, Mode::Default);
    members->erase(it);
  }
  if (auto it = members->find("override-settings"); it != members->end()) {
    merge_custom_settings(it->second, maps, Mode::Override);
    members->erase(it);
  }
  for (auto& [name, value] : *members)
    if (auto s = string_value(value)) vyx_common::preset_string_settings_map().insert(name, std::move(*s));
}

void load_custom_client_config() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return;
  // For a program at /opt/app/bin/prog this is /opt/app/bin/../Resources/custom_.txt, whatever the
  // working directory is.
  fs::path path = exe.parent_path() / "../Resources" / "custom_.txt";
  struct stat st {};
  // The file is optional: when it is missing or no regular file, the function returns without a
  // log line.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad() || !vyx_common::valid_utf8(content)) {
    LOG_ERROR(kTarget, "Failed to read custom client config");
    return;
  }
  // The trim is needed because the decoder refuses text that ends in a line break.
  apply_custom_client_config(trim_unicode_whitespace(content));
}

}  // namespace corvane::common
