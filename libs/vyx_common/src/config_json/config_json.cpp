#include "vyx_common/config_json.hpp"

#include <functional>
#include <limits>
#include <tuple>

namespace vyx_common {
namespace {

using json::TextCursor;
using json::Kind;
using json::Status;

// Each record's members in declaration order: the names read and written,
// and what reading (read_member) and writing (write_value) go by.
constexpr auto kConfigFields = json::fields(
    json::field("id", &Config::id), json::field("enc_id", &Config::enc_id), json::field("password", &Config::password),
    json::field("salt", &Config::salt), json::field("key_pair", &Config::key_pair),
    json::field("key_confirmed", &Config::key_confirmed), json::field("keys_confirmed", &Config::keys_confirmed));
constexpr auto kConfig2Fields = json::fields(
    json::field("rendezvous_server", &Config2::rendezvous_server), json::field("nat_type", &Config2::nat_type),
    json::field("serial", &Config2::serial), json::field("unlock_pin", &Config2::unlock_pin),
    json::field("trusted_devices", &Config2::trusted_devices), json::field("socks", &Config2::socks),
    json::field("options", &Config2::options));
constexpr auto kSocksFields =
    json::fields(json::field("proxy", &Socks5Server::proxy), json::field("username", &Socks5Server::username),
                 json::field("password", &Socks5Server::password));

// Tolerant members: a value of another kind is passed over whole (still
// validated) and the member keeps its default. `read` reads a value of the
// expected kind and take(value) keeps what the member can use of it.
template <class T, class Read, class Take>
Status tolerant(TextCursor& c, Kind kind, T& out, Read read, Take take) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  out = T{};
  if (*k != kind) return c.skip_value();
  auto v = std::invoke(read, c);
  if (!v) return std::unexpected(v.error());
  take(*v);
  return {};
}

Status read_member(TextCursor& c, std::string& out) {
  return tolerant(c, Kind::String, out, &TextCursor::read_string, [&](std::string_view s) { out.assign(s); });
}

// As tolerant, in place: a hand-over reads every secret on the service's
// thread, and each temporary Secret would cost wipes of its own.
Status read_member(TextCursor& c, SecretText& out) {
  out.wipe();
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::String) return c.skip_value();
  auto v = c.read_string();
  if (!v) return std::unexpected(v.error());
  out.assign(*v);
  return {};
}

// A number outside the i32 range, or a float, keeps 0.
Status read_member(TextCursor& c, int32_t& out) {
  return tolerant(c, Kind::Number, out, &TextCursor::read_number, [&](const json::Number& n) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    if (n.type == json::Number::Type::Unsigned && n.u <= static_cast<uint64_t>(hi))
      out = static_cast<int32_t>(n.u);
    else if (n.type == json::Number::Type::Signed && n.i >= lo && n.i <= hi)
      out = static_cast<int32_t>(n.i);
  });
}

Status read_member(TextCursor& c, bool& out) {
  return tolerant(c, Kind::Bool, out, &TextCursor::read_bool, [&](bool b) { out = b; });
}

// Composite members are read strictly from a copy of the cursor; when that
// succeeds (the usual case) the value has been read in one pass. A failure
// only drops the member: the original cursor then passes over the value as
// a whole, which still fails on malformed text.
template <class T, class Strict>
Status tolerant_composite(TextCursor& c, T& out, Strict&& strict) {
  json::TextCursor probe(c);
  T value{};
  if (strict(probe, value)) {
    c = std::move(probe);
    out = std::move(value);
    return {};
  }
  out = T{};
  return c.skip_value();
}

Status read_member(TextCursor& c, KeyPair& out) {
  return tolerant_composite(c, out, [](TextCursor& b, KeyPair& kp) {
    json::Bytes secret;
    auto read = json::read_tuple(b, 2, "a tuple of size 2", "a tuple of size 2", [&](size_t i, TextCursor& s) {
      return json::read_bytes(s, i == 0 ? secret : kp.public_key);
    });
    kp.secret_key = std::move(secret);
    return read;
  });
}

template <class V>
Status read_member(TextCursor& c, std::map<std::string, V>& out) {
  return tolerant_composite(c, out, [](TextCursor& b, std::map<std::string, V>& m) { return json::decode(b, m); });
}

// "socks" of Config2, the one strict member: null, or proxy settings; any
// other value fails.
Status read_member(TextCursor& c, std::optional<Socks5Server>& out) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::Null) {
    out.reset();
    return c.read_null();
  }
  Socks5Server s;
  if (auto r = read_socks5_server(c, s); !r) return r;
  out = std::move(s);
  return {};
}

// A record from an object (members by name) or an array (members by
// position, fewer allowed, more rejected); starts from the defaults.
template <class R, class... M>
Status read_record(TextCursor& c, R& out, std::string_view expecting, const json::Fields<R, M...>& f) {
  out = R();
  auto member = [&](size_t i, TextCursor& s) {
    return json::visit_field(out, f, i, [&](auto& m) { return read_member(s, m); });
  };
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::Array) {
    if (auto s = c.begin_array(); !s) return s;
    bool first = true;
    for (size_t i = 0; i < f.names.size(); ++i) {
      auto more = c.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto s = member(i, c); !s) return s;
    }
    return json::end_fixed_array(c, f.names.size());
  }
  // Everything but an object fails here with the record's name.
  return json::read_struct(c, expecting, f.names, member, 0);
}

void write_value(json::Writer& w, const SecretText& s) { w.string(s); }

void write_value(json::Writer& w, const KeyPair& kp) {
  w.begin_array();
  w.bytes(kp.secret_key);
  w.bytes(kp.public_key);
  w.end_array();
}

template <class T>
void write_value(json::Writer& w, const T& v) {
  json::encode(w, v);
}

// The record as an object, its members from index `first` on.
template <class R, class... M>
void write_record(json::Writer& w, const R& r, const json::Fields<R, M...>& f, size_t first = 0) {
  w.begin_object();
  size_t i = 0;
  std::apply(
      [&](const auto&... fd) {
        ((i++ >= first ? (w.key(fd.name), write_value(w, r.*(fd.member))) : void()), ...);
      },
      f.list);
  w.end_object();
}

template <class T, class Read>
json::Result<T> read_whole(TextCursor& c, Read&& read) {
  T out{};
  if (auto s = read(c, out); !s) return std::unexpected(s.error());
  return out;
}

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
  if (auto s = read_member(c, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

void write_socks5_server(json::Writer& w, const Socks5Server& s) { write_record(w, s, kSocksFields); }

void write_socks5_server(json::Writer& w, const std::optional<Socks5Server>& socks) {
  if (socks) write_socks5_server(w, *socks);
  else w.null();
}

void write_config(json::Writer& w, const Config& c) {
  // An empty "id" is left out.
  static_assert(kConfigFields.names[0] == "id");
  write_record(w, c, kConfigFields, c.id.empty() ? 1 : 0);
}

void write_config2(json::Writer& w, const Config2& c) { write_record(w, c, kConfig2Fields); }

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
  return read_record(c, out, "struct Socks5Server", kSocksFields);
}

Status read_config(TextCursor& c, Config& out) { return read_record(c, out, "struct Config", kConfigFields); }

Status read_config2(TextCursor& c, Config2& out) { return read_record(c, out, "struct Config2", kConfig2Fields); }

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
