/*
 * Keeps the user's local settings in memory and mirrors them to the "_local" settings file. The
 * first use of global_local_config loads the file into one process-wide record, and later reads
 * are served from that record without touching the disk. local_option reads under the shared lock,
 * while local_set_option changes the record and writes the file under the exclusive one, so the
 * saved states follow the order of the changes.
 */
#include "vyx_common/local_config.hpp"

#include "vyx_common/config2.hpp"
#include "vyx_common/option_layers.hpp"
#include "vyx_common/option_maps.hpp"

#include <limits>
#include <mutex>
#include <shared_mutex>

namespace vyx_common {
namespace {

std::string read_text(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  return {};
}

// All or nothing: anything but an array of four integers that fit int32_t gives four zeros, never
// a partly filled size.
std::array<int32_t, 4> read_size(const toml::node& n) {
  auto* a = n.as_array();
  if (a == nullptr || a->size() != 4) return {};
  std::array<int32_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    auto* v = a->get(i)->as_integer();
    // TOML integers are 64-bit, so the range is checked before the cast, which would otherwise
    // wrap a large value into a wrong size.
    if (v == nullptr || v->get() < std::numeric_limits<int32_t>::min() || v->get() > std::numeric_limits<int32_t>::max())
      return {};
    out[i] = static_cast<int32_t>(v->get());
  }
  return out;
}

std::vector<std::string> read_fav(const toml::node& n) {
  auto* a = n.as_array();
  if (a == nullptr) return {};
  std::vector<std::string> out;
  for (const auto& e : *a) {
    auto* s = e.as_string();
    // One entry that isn't a string discards the whole list, including entries already collected;
    // read_text_map treats its table the same way.
    if (s == nullptr) return {};
    out.push_back(s->get());
  }
  return out;
}

std::map<std::string, std::string> read_text_map(const toml::node& n) {
  auto* t = n.as_table();
  if (t == nullptr) return {};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *t) {
    auto* s = v.as_string();
    if (s == nullptr) return {};
    out.insert_or_assign(std::string(k.str()), s->get());
  }
  return out;
}

TomlTable text_table(const std::map<std::string, std::string>& map) {
  TomlTable t;
  for (const auto& [k, v] : map) t.add(k, v);
  return t;
}

GlobalRecord<UserLocalConfig>& global_local_config() {
  // The static initialiser runs once even when several threads arrive together. The record is
  // allocated and never deleted, so code running during process exit can still use it.
  static auto* record = [] {
    auto* r = new GlobalRecord<UserLocalConfig>();
    r->value = load_local_config();
    return r;
  }();
  return *record;
}

}  // namespace

LocalConfigField match_local_config_field_toml(std::string_view key) {
  if (key == "remote_id") return LocalConfigField::RemoteId;
  if (key == "kb_layout_type") return LocalConfigField::KbLayoutType;
  if (key == "size") return LocalConfigField::Size;
  if (key == "fav") return LocalConfigField::Fav;
  if (key == "options") return LocalConfigField::Options;
  if (key == "ui_flutter") return LocalConfigField::UiFlutter;
  return LocalConfigField::Skip;
}

// A field of the wrong type becomes empty, or zeros for size, and the other fields still load.
// Unknown keys are skipped and absent ones keep their defaults, so this function itself returns no
// error text.
std::expected<UserLocalConfig, std::string> UserLocalConfig::read_toml(const toml::table& t) {
  UserLocalConfig c;
  for (const auto& [key, node] : t) {
    switch (match_local_config_field_toml(key.str())) {
      case LocalConfigField::RemoteId: c.remote_id = read_text(node); break;
      case LocalConfigField::KbLayoutType: c.kb_layout_type = read_text(node); break;
      case LocalConfigField::Size: c.size = read_size(node); break;
      case LocalConfigField::Fav: c.fav = read_fav(node); break;
      case LocalConfigField::Options: c.options = read_text_map(node); break;
      case LocalConfigField::UiFlutter: c.ui_flutter = read_text_map(node); break;
      case LocalConfigField::Skip: break;
    }
  }
  return c;
}

void UserLocalConfig::write_toml(TomlTable& out) const {
  out.add("remote_id", remote_id)
      .add("kb_layout_type", kb_layout_type)
      .add("size", TomlValue::array_of(size))
      .add("fav", TomlValue::array_of(fav))
      .add("options", text_table(options))
      .add("ui_flutter", text_table(ui_flutter));
}

UserLocalConfig load_local_config() { return load_settings_file<UserLocalConfig>(settings_file_path("_local")); }

void store_local_config(const UserLocalConfig& config) { store_settings_file("_local", config); }

std::string local_option(const std::string& key) {
  auto& g = global_local_config();
  std::shared_lock lk(g.lock);
  return lookup_option_in_layers(override_local_settings_map(), g.value.options, default_local_settings_map(), key)
      .value_or(std::string());
}

void local_set_option(std::string key, std::string value) {
  // Worked out before the lock is taken, since it needs only the override and default maps and not
  // the record.
  bool keep = option_should_be_stored(override_local_settings_map(), key, default_local_settings_map(), value);
  auto& g = global_local_config();
  std::unique_lock lk(g.lock);
  auto& options = g.value.options;
  // An empty value means removal here. The file is rewritten only if an entry was really there to
  // remove.
  if (!keep || value.empty()) {
    if (remove_option_entry(options, key)) store_local_config(g.value);
    return;
  }
  // Has to come after the removal branch: this is the one path that stores an empty text, which
  // the test above would otherwise take as a request to remove the key.
  if (key == "lang" && value == "default") {
    // "default" follows the system language, kept as the empty text.
    options.insert_or_assign(std::move(key), std::string());
    store_local_config(g.value);
    return;
  }
  auto it = options.find(key);
  // An unchanged value returns early and saves a rewrite of the file.
  if (it != options.end() && it->second == value) return;
  options.insert_or_assign(std::move(key), std::move(value));
  store_local_config(g.value);
}

}  // namespace vyx_common
