// The Config record: the machine's id, the stored permanent password with its
// salt, the Ed25519 key pair and the confirmation flags.
//
// Lock order of the settings store (never take them the other way round):
//   global_config, then global_config2, then trusted_devices_cache.
// A record's store_lock is a leaf, taken last and alone with nothing else
// while it is held. No record lock is taken while key_pair_cache is held.
// Initialisers of a record call store_config/store_config2 on their local
// record and never a locking accessor of the record being initialised.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyx_common/global_record.hpp"
#include "vyx_common/secret.hpp"

namespace vyx_common {

// Ed25519 pair: libsodium's 64-byte secret key (seed + public key) and the
// 32-byte public key. The secret key is wiped when the holder goes away.
struct KeyPair {
  SecretBytes secret_key;
  std::vector<uint8_t> public_key;

  KeyPair() = default;
  KeyPair(std::vector<uint8_t> secret, std::vector<uint8_t> pub)
      : secret_key(std::move(secret)), public_key(std::move(pub)) {}

  bool empty() const { return secret_key.empty() && public_key.empty(); }
  bool operator==(const KeyPair&) const = default;
};

// Copies and moves member by member: the secrets wipe themselves.
struct Config {
  std::string id;      // plain id; in memory only, never written to the file
  std::string enc_id;  // sealed id as loaded or handed over
  SecretText password;  // permanent-password storage form
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;

  bool operator==(const Config&) const = default;
};

inline Config clone_config(const Config& config) { return config; }
inline void drop_config(Config&& config) { Config gone(std::move(config)); }
// "Config { id: ..., ... }" with password and key pair hidden.
std::string debug_config(const Config& config);

// Reads the Config file (defaults on any failure); touches no global.
Config load_config();
// Seals the id (and a plain password) into a copy and writes the copy.
void store_config(const Config& config);
// How many times this process has written the Config file (tests count it).
uint64_t config_store_count();

// The process-wide Config, loaded, checked and repaired on first use.
GlobalRecord<Config>& global_config();
// Under the write lock of global_config, after changing its value.
void commit_global_config(GlobalRecord<Config>& g);
// Under the write lock: puts `next` in place of the value and commits it,
// unless its file would be too large to be read back (config_fits_file);
// then false and the value stays as it was.
bool commit_global_config(GlobalRecord<Config>& g, Config next);
// Whether the record's file, as store_config writes it, can be read back by
// the next load; logs one error line "Refusing  config: ..." when not. Every
// change of global_config is checked so before it is installed, so memory
// and file never disagree. Nothing of the record is copied or rendered (it
// holds secrets in plain): its size is counted, each secret at its longest
// sealed text (config_toml.hpp).
bool config_fits_file(const Config& config);
// Given to an install by a caller that has checked the record with
// config_fits_file (config2_fits_file) itself.
struct FitsFileChecked {};

Config config_snapshot();
// A copy of the record with its generation, under the read lock.
RecordState<Config> config_state();
// The record's generation now (no lock).
uint64_t config_generation();
// Installs and stores the record unless equal or refused by
// config_fits_file; true when it changed.
bool replace_config(Config config);
// The two halves of replace_config. install_config puts the record in
// memory (readers see it at once) and returns the state to store, none
// when the record was equal or refused; store_config_state writes it (unless a later
// state was written meanwhile) and may be called on another thread.
std::optional<RecordState<Config>> install_config(Config config);
std::optional<RecordState<Config>> install_config(Config&& config, FitsFileChecked);
void store_config_state(const RecordState<Config>& state);

// Runs f(const Config&) under the read lock of global_config.
template <class F>
auto read_global_config(F&& f) {
  return read_record(global_config(), std::forward<F>(f));
}
// Runs f(Config&) under the write lock; stores the record when f returns
// true, unless config_fits_file refuses the change: then the record is put
// back as it was and the result is false.
template <class F>
bool update_global_config(F&& f) {
  return update_record(global_config(), std::forward<F>(f), config_fits_file,
                       [](GlobalRecord<Config>& r) { commit_global_config(r); });
}

// Checks the permanent-password storage of the record; may replace a sealed
// legacy password by its plain text. The error text on failure.
std::expected<void, std::string> validate_permanent_password_storage(Config& config);

// Ids.
std::optional<std::string> mac_address_id();
std::optional<std::string> generate_auto_id();
std::string config_id();
void config_set_id(std::string id);
bool config_key_confirmed();
void config_set_key_confirmed(bool confirmed);

// Key pair, cached process-wide; generated (and stored by a detached thread)
// when the settings file holds none. Empty when a generated pair would make
// the record too large for its file (config_fits_file): nothing is kept.
KeyPair config_key_pair();
// Stores the pair in global_config; when the change is refused, the pair
// leaves key_pair_cache too.
void store_generated_key_pair(KeyPair pair);
// Returns once every key pair generated so far has been stored. Never call
// it while holding a record lock or key_pair_cache.
void wait_key_pair_stores();

// The pair held in key_pair_cache, else the file's pair (cached when its
// secret key is non-empty); none when neither has one. Never generates.
std::optional<KeyPair> cached_or_stored_key_pair();
// Empties key_pair_cache when it holds a pair other than the given one.
// True when it was emptied.
bool invalidate_key_pair_cache_unless(const KeyPair& current);

}  // namespace vyx_common
