// JSON form of the settings records inside IPC messages: Config, Config2 and
// Socks5Server objects (members in declaration order, compact), read back
// from objects or from arrays of the member values.
//
// Reading rules: members in any order, unknown ones skipped, a known one
// given twice is "duplicate field `x`"; every member is tolerant (a value of
// the wrong form gives the member's default) except "socks" of Config2,
// which must be null, an object or an array. Each reader works over a
// `json::TextCursor`, so text and buffered values follow the same code.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/json/codec.hpp"

namespace vyx_common {

// The SyncConfig payload: both records in one allocation.
using ConfigPair = std::pair<Config, Config2>;

// Writers.
void write_config(json::Writer& w, const Config& config);
void write_config2(json::Writer& w, const Config2& config);
// null, or {"proxy":..,"username":..,"password":..}.
void write_socks5_server(json::Writer& w, const std::optional<Socks5Server>& socks);
void write_socks5_server(json::Writer& w, const Socks5Server& socks);
// The member "c" of a SyncConfig message: null or [Config, Config2].
void write_data_sync_config(json::Writer& w, const ConfigPair* payload);

// Readers over either source (object or array form).
json::Status read_config(json::TextCursor& c, Config& out);
json::Status read_config2(json::TextCursor& c, Config2& out);
json::Status read_socks5_server(json::TextCursor& c, Socks5Server& out);
// [Config, Config2], exactly two elements ("a tuple of size 2").
json::Status read_config_pair(json::TextCursor& c, ConfigPair& out);

// SyncConfig "c": null gives no payload (nullptr).
json::Result<std::unique_ptr<ConfigPair>> read_sync_config_from_json(json::TextReader& r);
json::Result<std::unique_ptr<ConfigPair>> read_sync_config_from_buffer(const json::Value& v);
json::Result<ConfigPair> read_config_pair_from_json(json::TextReader& r);
json::Result<ConfigPair> read_config_pair_from_buffer(const json::Value& v);

// Socks "c", or "socks" of Config2: null gives none.
json::Result<std::optional<Socks5Server>> read_socks5_server_from_json(json::TextReader& r);
json::Result<std::optional<Socks5Server>> read_optional_socks5_server_from_buffer(const json::Value& v);
json::Result<Socks5Server> read_socks5_server_from_buffer(const json::Value& v);
// The next element of an enclosing array (after begin_array; `first` as for
// TextCursor::next_element): none once the array ended, else the optional
// proxy settings (null gives an empty optional).
json::Result<std::optional<std::optional<Socks5Server>>> read_optional_socks5_server_from_json(json::TextCursor& c,
                                                                                              bool& first);

}  // namespace vyx_common

namespace vyx_common::json {

template <>
struct Codec<vyx_common::Socks5Server> {
  static Status read(TextCursor& c, vyx_common::Socks5Server& out) { return vyx_common::read_socks5_server(c, out); }
  static void write(Writer& w, const vyx_common::Socks5Server& v) { vyx_common::write_socks5_server(w, v); }
};
template <>
struct Codec<vyx_common::Config> {
  static Status read(TextCursor& c, vyx_common::Config& out) { return vyx_common::read_config(c, out); }
  static void write(Writer& w, const vyx_common::Config& v) { vyx_common::write_config(w, v); }
};
template <>
struct Codec<vyx_common::Config2> {
  static Status read(TextCursor& c, vyx_common::Config2& out) { return vyx_common::read_config2(c, out); }
  static void write(Writer& w, const vyx_common::Config2& v) { vyx_common::write_config2(w, v); }
};

}  // namespace vyx_common::json
