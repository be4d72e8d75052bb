// TOML forms of the settings records (readers over toml++, writers into our
// own ordered TOML table).
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/toml_writer.hpp"

namespace vyx_common {

enum class ConfigField { Id, EncId, Password, Salt, KeyPair, KeyConfirmed, KeysConfirmed };
std::optional<ConfigField> match_config_field_toml(std::string_view key);
// Never fails: every field of the wrong shape keeps its default.
Config deserialize_config_toml(const toml::table& doc);
TomlTable serialize_config_toml(const Config& config);

enum class Config2Field { RendezvousServer, NatType, Serial, UnlockPin, TrustedDevices, Socks, Options };
std::optional<Config2Field> match_config2_field_toml(std::string_view key);
// Fails only on a "socks" value that no proxy settings can be read from.
std::expected<Config2, std::string> deserialize_config2_toml(const toml::table& doc);
TomlTable serialize_config2_toml(const Config2& config);
TomlTable serialize_socks5_server_toml(const Socks5Server& socks);

// The most bytes the file of a record can take as store_config and
// store_config2 write it, measured without copying any of its text. Each
// secret (the sealed id, the permanent password, the unlock PIN, the proxy
// password) counts at the larger of its longest sealed text and its own
// text, as the store keeps a value that already looks sealed. The `_bound`
// forms count from lengths alone, every text byte at its longest escape:
// never less than the measured size, and cheap whatever the texts hold.
size_t config_file_size(const Config& config);
size_t config_file_size_bound(const Config& config);
size_t config2_file_size(const Config2& config);
size_t config2_file_size_bound(const Config2& config);
// Whether a record's file of `size` bytes can be read back by the next
// load; logs one error line "Refusing <suffix> config: ..." when not.
bool settings_size_fits(std::string_view suffix, size_t size);

// The records as the settings-file store takes them.
struct ConfigFile {
  Config value;
  static std::expected<ConfigFile, std::string> read_toml(const toml::table& t) {
    return ConfigFile{deserialize_config_toml(t)};
  }
  void write_toml(TomlTable& out) const { out = serialize_config_toml(value); }
};

struct Config2File {
  Config2 value;
  static std::expected<Config2File, std::string> read_toml(const toml::table& t) {
    auto c = deserialize_config2_toml(t);
    if (!c) return std::unexpected(std::move(c.error()));
    return Config2File{std::move(*c)};
  }
  void write_toml(TomlTable& out) const { out = serialize_config2_toml(value); }
};

}  // namespace vyx_common
