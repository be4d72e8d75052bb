// Per-user settings of the user-facing processes ("_local" settings file).
// Nothing in it is sealed; this executable works only with its options.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_common/settings_file.hpp"

namespace vyx_common {

struct UserLocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<int32_t, 4> size{};
  std::vector<std::string> fav;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_flutter;

  bool operator==(const UserLocalConfig&) const = default;

  // A value a field cannot take gives that field's default.
  static std::expected<UserLocalConfig, std::string> read_toml(const toml::table& t);
  void write_toml(TomlTable& out) const;
};

enum class LocalConfigField { RemoteId, KbLayoutType, Size, Fav, Options, UiFlutter, Skip };
LocalConfigField match_local_config_field_toml(std::string_view key);

UserLocalConfig load_local_config();
void store_local_config(const UserLocalConfig& config);

// The effective local option: forced, else stored, else default; the empty
// text when no layer has it.
std::string local_option(const std::string& key);
// Changes the stored local option by the storing rule ("lang" = "default"
// is stored as the empty text) and writes the file when it changed.
void local_set_option(std::string key, std::string value);

}  // namespace vyx_common
