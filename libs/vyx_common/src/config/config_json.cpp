/*
 * Converts the Config and Config2 records and the proxy settings to JSON and back. The writers
 * emit the members in a fixed order. The readers take a TextCursor, which may be a text reader or
 * a BufferReader over a json::Value, so both sources go through the same rules. Each record reader
 * first resets its output, then lets read_record hand it one member index at a time. A wrongly
 * typed member usually falls back to its default, while malformed input or an unusable "socks" in
 * Config2 fails the whole read.
 */
#include "vyx_common/config_json.hpp"

#include <array>
#include <limits>

namespace vyx_common {
namespace {

using json::TextCursor;
using json::Kind;
using json::Status;

// The index of a name is also its position in the array form and its case number in the reader's
// switch: "salt" is index 3 here and case 3 in read_config. A reordering has to change both
// places.
constexpr std::array<std::string_view, 7> kConfigNames = {"id",       "enc_id",        "password",      "salt",
                                                          "key_pair", "key_confirmed", "keys_confirmed"};
constexpr std::array<std::string_view, 7> kConfig2Names = {
    "rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "socks", "options"};
constexpr std::array<std::string_view, 3> kSocksNames = {"proxy", "username", "password"};

// A record from an object (members by name) or an array (members by
// position, fewer allowed, more rejected); member(i, c) reads member i.
template <class F>
Status read_record(TextCursor& c, std::string_view expecting, std::span<const std::string_view> names, F&& member) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::Array) {
    if (auto s = c.begin_array(); !s) return s;
    bool first = true;
    for (size_t i = 0; i < names.size(); ++i) {
      auto more = c.next_element(first);
      if (!more) return std::unexpected(more.error());
      // A short array ends here with success: ["p"] read as a Socks5Server sets proxy and leaves
      // username and password as the caller reset them.
      if (!*more) return {};
      if (auto s = member(i, c); !s) return s;
    }
    return json::end_fixed_array(c, names.size());
  }
  // Everything but an object fails here with the record's name.
  return json::read_struct(c, expecting, names, member, 0);
}

// Tolerant members: a value of another form is passed over whole (still
// validated) and the member keeps its default.
Status tolerant_text(TextCursor& c, std::string& out) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  // Cleared before the kind is checked, so a value such as 5 or null leaves an empty text and not
  // the previous one.
  out.clear();
  if (*k != Kind::String) return c.skip_value();
  auto s = c.read_string();
  if (!s) return std::unexpected(s.error());
  out.assign(*s);
  return {};
}

Status tolerant_i32(TextCursor& c, int32_t& out) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  out = 0;
  if (*k != Kind::Number) return c.skip_value();
  auto n = c.read_number();
  if (!n) return std::unexpected(n.error());
  constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  // The number is neither clamped nor wrapped: 3000000000 is above 2147483647, so out stays 0 and
  // the read still succeeds. The unsigned case is compared as uint64_t, so a huge value cannot
  // turn negative before the check.
  if (n->type == json::Number::Type::Unsigned && n->u <= static_cast<uint64_t>(hi))
    out = static_cast<int32_t>(n->u);
  else if (n->type == json::Number::Type::Signed && n->i >= lo && n->i <= hi)
    out = static_cast<int32_t>(n->i);
  return {};
}

Status tolerant_bool(TextCursor& c, bool& out) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  out = false;
  if (*k != Kind::Bool) return c.skip_value();
  auto b = c.read_bool();
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

// Composite members are read strictly from a copy of the cursor; when that
// succeeds (the usual case) the value has been read in one pass. A failure
// only drops the member: the original cursor then passes over the value as
// a whole, which still fails on malformed text.
template <class T, class Strict>
Status tolerant_composite(TextCursor& c, T& out, Strict&& strict) {
  json::TextCursor probe(c);
  // Filled apart from out, so a value that fails halfway leaves nothing of its first part behind.
  T value{};
  if (strict(probe, value)) {
    // Moving the probe back puts the caller's cursor just after the value, as if it had been read
    // directly.
    c = std::move(probe);
    out = std::move(value);
    return {};
  }
  out = T{};
  return c.skip_value();
}

// The secret key comes first and the public key second, the order write_config uses. If either
// half fails, both are dropped, so a pair is not left with only one key.
Status tolerant_key_pair(TextCursor& c, KeyPair& out) {
  return tolerant_composite(c, out, [](TextCursor& b, KeyPair& kp) {
    return json::read_tuple(b, 2, "a tuple of size 2", "a tuple of size 2", [&](size_t i, TextCursor& s) {
      return json::read_bytes(s, i == 0 ? kp.secret_key : kp.public_key);
    });
  });
}

// When json::decode fails on one entry, the map comes out empty, not partly filled.
template <class V>
Status tolerant_map(TextCursor& c, std::map<std::string, V>& out) {
  return tolerant_composite(c, out, [](TextCursor& b, std::map<std::string, V>& m) { return json::decode(b, m); });
}

// "socks" of Config2: null, or proxy settings; any other value fails.
Status strict_socks(TextCursor& c, std::optional<Socks5Server>& out) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::Null) {
    out.reset();
    return c.read_null();
  }
  // Read into a local, so a failure leaves out untouched. Strictness covers only the outer form:
  // {"proxy": 5} still gives a Socks5Server, with an empty proxy, because read_socks5_server
  // tolerates its members.
  Socks5Server s;
  if (auto r = read_socks5_server(c, s); !r) return r;
  out = std::move(s);
  return {};
}

// Adapts a reader with an output parameter to one that returns a Result; a partly filled value is
// discarded on failure.
template <class T, class Read>
json::Result<T> read_whole(TextCursor& c, Read&& read) {
  T out{};
  if (auto s = read(c, out); !s) return std::unexpected(s.error());
  return out;
}

// JSON null is a success that yields a null pointer, the counterpart of write_data_sync_config
// with no payload. Callers must therefore check for an error and for null separately.
json::Result<std::unique_ptr<ConfigPair>> read_sync_config(TextCursor& c) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::Null) {
    if (auto s = c.read_null(); !s) return std::unexpected(s.error());
    return std::unique_ptr<ConfigPair>();
  }
  auto pair = std::make_unique<ConfigPair>();
  if (auto s = read_config_pair(c, *pair); !s) return std::unexpected(s.error());
  return pair;
}

json::Result<std::optional<Socks5Server>> read_optional_socks(TextCursor& c) {
  std::optional<Socks5Server> out;
  if (auto s = strict_socks(c, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

void write_socks5_server(json::Writer& w, const Socks5Server& s) {
  w.begin_object();
  w.key("proxy");
  w.string(s.proxy);
  w.key("username");
  w.string(s.username);
  w.key("password");
  w.string(s.password);
  w.end_object();
}

// No proxy is written as null, which strict_socks reads back as an empty optional.
void write_socks5_server(json::Writer& w, const std::optional<Socks5Server>& socks) {
  if (socks) write_socks5_server(w, *socks);
  else w.null();
}

void write_config(json::Writer& w, const Config& c) {
  w.begin_object();
  // An empty id is left out altogether, so it is the one key of this object that may be missing.
  if (!c.id.empty()) {
    w.key("id");
    w.string(c.id);
  }
  w.key("enc_id");
  w.string(c.enc_id);
  w.key("password");
  w.string(c.password);
  w.key("salt");
  w.string(c.salt);
  w.key("key_pair");
  w.begin_array();
  w.bytes(c.key_pair.secret_key);
  w.bytes(c.key_pair.public_key);
  w.end_array();
  w.key("key_confirmed");
  w.boolean(c.key_confirmed);
  w.key("keys_confirmed");
  json::encode(w, c.keys_confirmed);
  w.end_object();
}

void write_config2(json::Writer& w, const Config2& c) {
  w.begin_object();
  w.key("rendezvous_server");
  w.string(c.rendezvous_server);
  w.key("nat_type");
  w.integer(c.nat_type);
  w.key("serial");
  w.integer(c.serial);
  w.key("unlock_pin");
  w.string(c.unlock_pin);
  w.key("trusted_devices");
  w.string(c.trusted_devices);
  w.key("socks");
  write_socks5_server(w, c.socks);
  w.key("options");
  json::encode(w, c.options);
  w.end_object();
}

// Writes a key and its value but no braces, so the caller must have an object open and must close
// it afterwards.
void write_data_sync_config(json::Writer& w, const ConfigPair* payload) {
  w.key("c");
  if (payload == nullptr) {
    w.null();
    return;
  }
  w.begin_array();
  write_config(w, payload->first);
  write_config2(w, payload->second);
  w.end_array();
}

Status read_socks5_server(TextCursor& c, Socks5Server& out) {
  out = Socks5Server();
  // Same order as kSocksNames, since read_record passes the index of the name as i.
  std::string* fields[] = {&out.proxy, &out.username, &out.password};
  return read_record(c, "struct Socks5Server", kSocksNames,
                     [&](size_t i, TextCursor& s) { return tolerant_text(s, *fields[i]); });
}

Status read_config(TextCursor& c, Config& out) {
  // Without this reset, members the input does not give would keep values from an earlier read.
  out = Config();
  return read_record(c, "struct Config", kConfigNames, [&](size_t i, TextCursor& s) -> Status {
    switch (i) {
      case 0: return tolerant_text(s, out.id);
      case 1: return tolerant_text(s, out.enc_id);
      case 2: return tolerant_text(s, out.password);
      case 3: return tolerant_text(s, out.salt);
      case 4: return tolerant_key_pair(s, out.key_pair);
      case 5: return tolerant_bool(s, out.key_confirmed);
      default: return tolerant_map(s, out.keys_confirmed);
    }
  });
}

Status read_config2(TextCursor& c, Config2& out) {
  out = Config2();
  return read_record(c, "struct Config2", kConfig2Names, [&](size_t i, TextCursor& s) -> Status {
    switch (i) {
      case 0: return tolerant_text(s, out.rendezvous_server);
      case 1: return tolerant_i32(s, out.nat_type);
      case 2: return tolerant_i32(s, out.serial);
      case 3: return tolerant_text(s, out.unlock_pin);
      case 4: return tolerant_text(s, out.trusted_devices);
      // The one strict member: "socks": 5 fails the whole Config2, and with it a pair being read,
      // whereas "serial": "x" only gives 0.
      case 5: return strict_socks(s, out.socks);
      default: return tolerant_map(s, out.options);
    }
  });
}

// Both records are needed, Config first and Config2 second, as write_data_sync_config writes them.
Status read_config_pair(TextCursor& c, ConfigPair& out) {
  return json::read_tuple(c, 2, "a tuple of size 2", "a tuple of size 2", [&](size_t i, TextCursor& s) {
    return i == 0 ? read_config(s, out.first) : read_config2(s, out.second);
  });
}

json::Result<std::unique_ptr<ConfigPair>> read_sync_config_from_json(json::TextReader& r) { return read_sync_config(r); }

json::Result<std::unique_ptr<ConfigPair>> read_sync_config_from_buffer(const json::Value& v) {
  json::BufferReader b(v);
  return read_sync_config(b);
}

json::Result<ConfigPair> read_config_pair_from_json(json::TextReader& r) {
  return read_whole<ConfigPair>(r, read_config_pair);
}

json::Result<ConfigPair> read_config_pair_from_buffer(const json::Value& v) {
  json::BufferReader b(v);
  return read_whole<ConfigPair>(b, read_config_pair);
}

json::Result<std::optional<Socks5Server>> read_socks5_server_from_json(json::TextReader& r) {
  return read_optional_socks(r);
}

json::Result<std::optional<Socks5Server>> read_optional_socks5_server_from_buffer(const json::Value& v) {
  json::BufferReader b(v);
  return read_optional_socks(b);
}

json::Result<Socks5Server> read_socks5_server_from_buffer(const json::Value& v) {
  json::BufferReader b(v);
  return read_whole<Socks5Server>(b, read_socks5_server);
}

// Reads the next element of an array already begun, with three successful outcomes: an empty outer
// optional at the end of the array, an empty inner one for a null element, and a filled one for
// proxy settings. The caller keeps first between calls, starting with true.
json::Result<std::optional<std::optional<Socks5Server>>> read_optional_socks5_server_from_json(TextCursor& c,
                                                                                              bool& first) {
  auto more = c.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<std::optional<Socks5Server>>();
  auto socks = read_optional_socks(c);
  if (!socks) return std::unexpected(socks.error());
  return std::optional<std::optional<Socks5Server>>(std::move(*socks));
}

}  // namespace vyx_common
