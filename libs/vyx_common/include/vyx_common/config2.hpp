// The Config2 record: rendezvous server, NAT type, serial, unlock PIN, the
// sealed trusted-device list, proxy settings and the stored options; and the
// option layers (override, then stored, then default) over its options.
// Lock order: see config.hpp (global_config before global_config2).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "vyx_common/config.hpp"
#include "vyx_common/option_maps.hpp"

namespace vyx_common {

struct Socks5Server {
  std::string proxy;
  std::string username;
  SecretText password;  // plain in memory, sealed in the file

  Socks5Server() = default;
  Socks5Server(std::string p, std::string u, std::string pw)
      : proxy(std::move(p)), username(std::move(u)), password(std::move(pw)) {}

  bool operator==(const Socks5Server&) const = default;
};

// Copies and moves member by member: the secrets wipe themselves.
struct Config2 {
  std::string rendezvous_server;
  int32_t nat_type = 0;
  int32_t serial = 0;
  SecretText unlock_pin;        // plain in memory, sealed in the file
  std::string trusted_devices;  // sealed, in memory as in the file
  std::optional<Socks5Server> socks;
  OptionValues options;

  bool operator==(const Config2&) const = default;
};

inline Config2 clone_config2(const Config2& config) { return config; }
inline void drop_config2(Config2&& config) { Config2 gone(std::move(config)); }
// Same entries, whatever order they were inserted in.
inline bool config_maps_equal(const OptionValues& a, const OptionValues& b) { return a == b; }

// Reads the "2" settings file (defaults on any failure); sealed fields as
// they are in the file.
Config2 load_config2();
// Seals the unlock PIN and the proxy password into a copy (keeping the
// file's sealed text for unchanged values) and writes the copy.
void store_config2(const Config2& config);
// How many times this process has written the "2" file (tests count it).
uint64_t config2_store_count();

// The process-wide Config2; on first use its sealed PIN and proxy password
// are opened (and stored sealed once when the file held them plain).
GlobalRecord<Config2>& global_config2();
// Under the write lock of global_config2, after changing its value.
void commit_global_config2(GlobalRecord<Config2>& g);
// Under the write lock: puts `next` in place of the value and commits it,
// unless config2_fits_file refuses it; then false and the value stays.
bool commit_global_config2(GlobalRecord<Config2>& g, Config2 next);
// Whether the record's file, as store_config2 writes it, can be read back by
// the next load; logs one error line "Refusing 2 config: ..." when not.
// Checked for every change of global_config2 before it is installed.
bool config2_fits_file(const Config2& config);

Config2 config2_snapshot();
// A copy of the record with its generation, under the read lock.
RecordState<Config2> config2_state();
// The record's generation now (no lock).
uint64_t config2_generation();
// Installs and stores the record unless equal or refused by
// config2_fits_file; true when it changed.
bool replace_config2(Config2 config);
// The two halves of replace_config2, as install_config/store_config_state.
std::optional<RecordState<Config2>> install_config2(Config2 config);
std::optional<RecordState<Config2>> install_config2(Config2&& config, FitsFileChecked);
void store_config2_state(const RecordState<Config2>& state);

// Runs f(const Config2&) under the read lock of global_config2.
template <class F>
auto read_global_config2(F&& f) {
  return read_record(global_config2(), std::forward<F>(f));
}
// Runs f(Config2&) under the write lock; stores the record when f returns
// true, unless config2_fits_file refuses the change: then the record is put
// back as it was and the result is false.
template <class F>
bool update_global_config2(F&& f) {
  return update_record(global_config2(), std::forward<F>(f), config2_fits_file,
                       [](GlobalRecord<Config2>& r) { commit_global_config2(r); });
}

// Brings both records into use now, in lock order, with whatever their
// first use stores (a fresh home's generated id, secrets found plain), and
// returns once a key pair generated on the way has been stored too. A
// server calls it before it binds its listener, so that no request waits
// on a first-use store.
void init_global_records();

// Option layers of Config2.
std::string config2_option(const std::string& key);

// "Y" turns on the WebSocket transport; the proxy probe and the proxy
// settings the processes exchange read it as well.
inline constexpr char kAllowWebsocket[] = "allow-websocket";
OptionValues config2_options();
void config2_set_option(std::string key, std::string value);
// Replaces the stored options (entries the default and override maps make
// redundant are dropped). False when the change is refused because its file
// would be too large to be read back (config2_fits_file); the options stay
// as they were. True when taken or already equal.
bool config2_set_options(OptionValues options);

}  // namespace vyx_common
