#include "vyx_common/config_toml.hpp"

#include <limits>

namespace vyx_common {
namespace {

std::string text_or_empty(const toml::node& node) {
  if (auto* s = node.as_string()) return s->get();
  return {};
}

int32_t int32_or_zero(const toml::node& node) {
  if (auto* i = node.as_integer()) {
    int64_t v = i->get();
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(v);
  }
  return 0;
}

std::optional<std::vector<uint8_t>> byte_array(const toml::node& node) {
  auto* arr = node.as_array();
  if (arr == nullptr) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto* i = e.as_integer();
    if (i == nullptr || i->get() < 0 || i->get() > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(i->get()));
  }
  return out;
}

KeyPair key_pair_or_empty(const toml::node& node) {
  auto* arr = node.as_array();
  if (arr == nullptr || arr->size() != 2) return {};
  auto secret = byte_array(*arr->get(0));
  auto pub = byte_array(*arr->get(1));
  if (!secret || !pub) return {};
  return KeyPair(std::move(*secret), std::move(*pub));
}

template <class V, class Pick>
std::map<std::string, V> map_or_empty(const toml::node& node, Pick pick) {
  std::map<std::string, V> out;
  auto* tbl = node.as_table();
  if (tbl == nullptr) return out;
  for (const auto& [k, v] : *tbl) {
    auto value = pick(v);
    if (!value) return {};
    out.insert_or_assign(std::string(k.str()), std::move(*value));
  }
  return out;
}

TomlValue bytes_value(const std::vector<uint8_t>& bytes) { return TomlValue::array_of(bytes); }

// "socks": a table, an array of up to three values, or a date-time (which
// counts as a table without keys). Anything else rejects the document.
std::expected<Socks5Server, std::string> read_socks(const toml::node& node) {
  Socks5Server s;
  if (auto* tbl = node.as_table()) {
    for (const auto& [k, v] : *tbl) {
      if (k.str() == "proxy") s.proxy = text_or_empty(v);
      else if (k.str() == "username") s.username = text_or_empty(v);
      else if (k.str() == "password") s.password = text_or_empty(v);
    }
    return s;
  }
  if (auto* arr = node.as_array()) {
    if (arr->size() > 3) return std::unexpected(std::string("invalid length, expected struct Socks5Server"));
    auto text = [&](size_t i) { return i < arr->size() ? text_or_empty(*arr->get(i)) : std::string(); };
    return Socks5Server(text(0), text(1), text(2));
  }
  if (node.is_date() || node.is_time() || node.is_date_time()) return s;
  return std::unexpected(std::string("invalid type, expected struct Socks5Server"));
}

}  // namespace

std::optional<ConfigField> match_config_field_toml(std::string_view key) {
  if (key == "id") return ConfigField::Id;
  if (key == "enc_id") return ConfigField::EncId;
  if (key == "password") return ConfigField::Password;
  if (key == "salt") return ConfigField::Salt;
  if (key == "key_pair") return ConfigField::KeyPair;
  if (key == "key_confirmed") return ConfigField::KeyConfirmed;
  if (key == "keys_confirmed") return ConfigField::KeysConfirmed;
  return std::nullopt;
}

Config deserialize_config_toml(const toml::table& doc) {
  Config c;
  for (const auto& [key, node] : doc) {
    auto field = match_config_field_toml(key.str());
    if (!field) continue;
    switch (*field) {
      case ConfigField::Id: c.id = text_or_empty(node); break;
      case ConfigField::EncId: c.enc_id = text_or_empty(node); break;
      case ConfigField::Password: c.password = text_or_empty(node); break;
      case ConfigField::Salt: c.salt = text_or_empty(node); break;
      case ConfigField::KeyPair: c.key_pair = key_pair_or_empty(node); break;
      case ConfigField::KeyConfirmed: c.key_confirmed = node.is_boolean() && node.as_boolean()->get(); break;
      case ConfigField::KeysConfirmed:
        c.keys_confirmed = map_or_empty<bool>(node, [](const toml::node& v) -> std::optional<bool> {
          if (auto* b = v.as_boolean()) return b->get();
          return std::nullopt;
        });
        break;
    }
  }
  return c;
}

TomlTable serialize_config_toml(const Config& c) {
  TomlTable t;
  if (!c.id.empty()) t.add("id", c.id);
  t.add("enc_id", c.enc_id);
  t.add("password", c.password.value());
  t.add("salt", c.salt);
  t.add("key_pair", TomlValue(TomlArray{bytes_value(c.key_pair.secret_key.value()), bytes_value(c.key_pair.public_key)}));
  t.add("key_confirmed", c.key_confirmed);
  TomlTable confirmed;
  for (const auto& [k, v] : c.keys_confirmed) confirmed.add(k, v);
  t.add("keys_confirmed", std::move(confirmed));
  return t;
}

std::optional<Config2Field> match_config2_field_toml(std::string_view key) {
  if (key == "rendezvous_server") return Config2Field::RendezvousServer;
  if (key == "nat_type") return Config2Field::NatType;
  if (key == "serial") return Config2Field::Serial;
  if (key == "unlock_pin") return Config2Field::UnlockPin;
  if (key == "trusted_devices") return Config2Field::TrustedDevices;
  if (key == "socks") return Config2Field::Socks;
  if (key == "options") return Config2Field::Options;
  return std::nullopt;
}

std::expected<Config2, std::string> deserialize_config2_toml(const toml::table& doc) {
  Config2 c;
  for (const auto& [key, node] : doc) {
    auto field = match_config2_field_toml(key.str());
    if (!field) continue;
    switch (*field) {
      case Config2Field::RendezvousServer: c.rendezvous_server = text_or_empty(node); break;
      case Config2Field::NatType: c.nat_type = int32_or_zero(node); break;
      case Config2Field::Serial: c.serial = int32_or_zero(node); break;
      case Config2Field::UnlockPin: c.unlock_pin = text_or_empty(node); break;
      case Config2Field::TrustedDevices: c.trusted_devices = text_or_empty(node); break;
      case Config2Field::Socks: {
        auto socks = read_socks(node);
        if (!socks) return std::unexpected(std::move(socks.error()));
        c.socks = std::move(*socks);
        break;
      }
      case Config2Field::Options:
        c.options = map_or_empty<std::string>(node, [](const toml::node& v) -> std::optional<std::string> {
          if (auto* s = v.as_string()) return s->get();
          return std::nullopt;
        });
        break;
    }
  }
  return c;
}

TomlTable serialize_socks5_server_toml(const Socks5Server& s) {
  TomlTable t;
  t.add("proxy", s.proxy);
  t.add("username", s.username);
  t.add("password", s.password.value());
  return t;
}

TomlTable serialize_config2_toml(const Config2& c) {
  TomlTable t;
  t.add("rendezvous_server", c.rendezvous_server);
  t.add("nat_type", c.nat_type);
  t.add("serial", c.serial);
  t.add("unlock_pin", c.unlock_pin.value());
  t.add("trusted_devices", c.trusted_devices);
  if (c.socks) t.add("socks", serialize_socks5_server_toml(*c.socks));
  TomlTable options;
  for (const auto& [k, v] : c.options) options.add(k, v);
  t.add("options", std::move(options));
  return t;
}

}  // namespace vyx_common
