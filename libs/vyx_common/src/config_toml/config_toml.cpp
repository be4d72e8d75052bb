/*
 * Converts Config and Config2 to and from TOML tables and computes how large their files would be
 * before anything is written. Reading is lenient: a value of the wrong type becomes an empty or
 * default one, and only an unusable "socks" value rejects a Config2 document. Secrets pass through
 * as they stand, since sealing and opening happen elsewhere. The size functions walk the same
 * members as the serializers, once with exact text measurement and once with a cheap upper bound,
 * so both sides must change together when a member is added.
 */
#include "vyx_common/config_toml.hpp"

#include <algorithm>
#include <limits>

#include "vyx_common/log.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/settings_file.hpp"

namespace vyx_common {
namespace {

std::string text_or_empty(const toml::node& node) {
  if (auto* s = node.as_string()) return s->get();
  return {};
}

// A float, a text or an integer outside the int32 range gives 0 instead of being truncated:
// 2147483648 reads as 0, not as a negative number.
int32_t int32_or_zero(const toml::node& node) {
  if (auto* i = node.as_integer()) {
    int64_t v = i->get();
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(v);
  }
  return 0;
}

// One bad element rejects the whole array: [1, 256] gives nullopt, not a shortened key. An empty
// array is valid and gives an empty vector.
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

// Both halves must be readable, otherwise the pair is empty, so a secret key is never kept without
// its public key's array. The lengths of the keys are not checked here.
KeyPair key_pair_or_empty(const toml::node& node) {
  auto* arr = node.as_array();
  if (arr == nullptr || arr->size() != 2) return {};
  auto secret = byte_array(*arr->get(0));
  auto pub = byte_array(*arr->get(1));
  if (!secret || !pub) return {};
  return KeyPair(std::move(*secret), std::move(*pub));
}

// pick returns nullopt for a value it can't use, and a single such value empties the whole map,
// including the entries already collected.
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
    // Missing positions read as empty text, so ["a"] sets the proxy to "a" and leaves username and
    // password empty.
    auto text = [&](size_t i) { return i < arr->size() ? text_or_empty(*arr->get(i)) : std::string(); };
    return Socks5Server(text(0), text(1), text(2));
  }
  if (node.is_date() || node.is_time() || node.is_date_time()) return s;
  return std::unexpected(std::string("invalid type, expected struct Socks5Server"));
}

// The file sizes: one pass over the record in the order render_toml writes
// it. Measure gives the size of a text value, a key and a byte array; the
// exact one looks at the bytes, the bound only at lengths.
struct ExactMeasure {
  static size_t text(std::string_view s) { return toml_string_size(s, true); }
  static size_t key(std::string_view k) { return toml_key_size(k); }
  static size_t bytes(std::span<const uint8_t> b) {
    size_t n = 0;
    // Counts the decimal digits of each byte: 7 takes one, 42 two and 200 three. The separators
    // are added by byte_array_element_size.
    for (uint8_t v : b) n += v >= 100 ? 3 : v >= 10 ? 2 : 1;
    return n;
  }
};

struct BoundMeasure {
  // Two quotes plus the worst case for each byte. This needs only the length, which lets the
  // caller avoid scanning the text when even the bound fits.
  static size_t text(std::string_view s) { return 2 + kTomlMaxBytesPerTextByte * s.size(); }
  static size_t key(std::string_view k) { return 2 + kTomlMaxBytesPerTextByte * k.size(); }
  static size_t bytes(std::span<const uint8_t> b) { return 3 * b.size(); }
};

// The longest sealed text of a value of n bytes ("00" + Base64 of the
// version byte, the nonce, the MAC and the value), at least that of the
// longest value sealing takes: a longer one is written empty, or kept as it
// is when it already looks sealed, which its own text covers.
size_t longest_sealed_size(size_t n) {
  // Adding 2 before the division rounds up to whole Base64 groups of four characters. For n = 10
  // there are 51 bytes, (51 + 2) / 3 = 17 groups, so 2 + 68 = 70 characters; the maximum then
  // raises this to at least kSealedFieldMaxBytes.
  return std::max<size_t>(kSealedFieldMaxBytes, 2 + 4 * ((1 + 24 + 16 + n + 2) / 3));
}

// A sealed text is Base64 in a literal string: two quotes.
template <class Measure>
size_t secret_size(std::string_view plain) {
  // The field may be written sealed or as its present text, so the larger of the two sizes counts.
  return std::max(2 + longest_sealed_size(plain.size()), Measure::text(plain));
}

// "key = value\n"
template <class Measure>
size_t line_size(std::string_view key, size_t value) {
  // The 3 is for " = " and the 1 for the newline.
  return Measure::key(key) + 3 + value + 1;
}

// "\n[key]\n": the root always has plain values before its tables.
template <class Measure>
size_t header_size(std::string_view key) {
  return 1 + 1 + Measure::key(key) + 2;
}

// The minus sign counts too: -5 takes two characters.
size_t integer_size(int64_t v) { return std::to_string(v).size(); }

// One element of an array written one per line: "    [1, 2],\n".
template <class Measure>
size_t byte_array_element_size(std::span<const uint8_t> b) {
  // The empty case is split off because b.size() - 1 would wrap around. For the bytes 1 and 2 the
  // inner part is 2 digits plus 2 for ", ", giving 4, and the whole line is 4 + 1 + 4 + 1 + 2 =
  // 12.
  const size_t inner = b.empty() ? 0 : Measure::bytes(b) + 2 * (b.size() - 1);
  return 4 + 1 + inner + 1 + 2;
}

template <class Measure>
size_t config_size(const Config& c) {
  // store_config writes no id line, the id sealed into enc_id (or the
  // enc_id that opens to it).
  size_t n = line_size<Measure>("enc_id", std::max(Measure::text(c.enc_id), secret_size<Measure>(c.id)));
  n += line_size<Measure>("password", secret_size<Measure>(c.password));
  n += line_size<Measure>("salt", Measure::text(c.salt));
  // "key_pair = [\n", the secret and the public key, "]\n".
  n += Measure::key("key_pair") + 3 + 2 + byte_array_element_size<Measure>(c.key_pair.secret_key) +
       byte_array_element_size<Measure>(c.key_pair.public_key) + 2;
  // The length of "true" or "false".
  n += line_size<Measure>("key_confirmed", c.key_confirmed ? 4 : 5);
  n += header_size<Measure>("keys_confirmed");
  for (const auto& [k, v] : c.keys_confirmed) n += line_size<Measure>(k, v ? 4 : 5);
  return n;
}

// Has to count every member that serialize_config2_toml adds. One left out would make the size too
// small, and settings_size_fits could then accept a record whose file exceeds the load limit.
template <class Measure>
size_t config2_size(const Config2& c) {
  size_t n = line_size<Measure>("rendezvous_server", Measure::text(c.rendezvous_server));
  n += line_size<Measure>("nat_type", integer_size(c.nat_type));
  n += line_size<Measure>("serial", integer_size(c.serial));
  n += line_size<Measure>("unlock_pin", secret_size<Measure>(c.unlock_pin));
  n += line_size<Measure>("trusted_devices", Measure::text(c.trusted_devices));
  // The serializer leaves the table out when there are no proxy settings, so nothing is counted
  // for it.
  if (c.socks) {
    n += header_size<Measure>("socks");
    n += line_size<Measure>("proxy", Measure::text(c.socks->proxy));
    n += line_size<Measure>("username", Measure::text(c.socks->username));
    n += line_size<Measure>("password", secret_size<Measure>(c.socks->password));
  }
  n += header_size<Measure>("options");
  for (const auto& [k, v] : c.options) n += line_size<Measure>(k, Measure::text(v));
  return n;
}

}  // namespace

size_t config_file_size(const Config& config) { return config_size<ExactMeasure>(config); }
size_t config_file_size_bound(const Config& config) { return config_size<BoundMeasure>(config); }
size_t config2_file_size(const Config2& config) { return config2_size<ExactMeasure>(config); }
size_t config2_file_size_bound(const Config2& config) { return config2_size<BoundMeasure>(config); }

// A size exactly at the limit still fits. The suffix serves only to name the config in the log
// line.
bool settings_size_fits(std::string_view suffix, size_t size) {
  if (size <= kMaxSettingsFileBytes) return true;
  LOG_ERROR("vyx_common::config", "Refusing {} config: its file would take up to {} bytes, more than the {} a load reads",
            suffix, size, kMaxSettingsFileBytes);
  return false;
}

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

// Never fails: keys absent from the document keep the defaults of a new Config, and unknown keys
// are skipped.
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
      // The type test comes first because as_boolean() returns null for any other node; a
      // non-boolean therefore reads as false.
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

// An empty id gets no line at all, while the other members are written even when empty.
// keys_confirmed is added last because in TOML a plain key following a table header would belong
// to that table.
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
        // The error drops everything read so far, so the caller gets either a complete Config2 or
        // the message.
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

// The plain values come before the socks and options tables, for the same TOML reason as in
// serialize_config_toml. Absent proxy settings give no socks table, which reads back as no value,
// whereas empty options still give a table.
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
