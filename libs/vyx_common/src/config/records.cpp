// Special members of the settings records: secrets are wiped when their
// holder is released or overwritten.
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/password_security.hpp"

namespace vyx_common {

// The old key is wiped before the copy because the vector may free its buffer during assignment,
// leaving the bytes in released memory. The self-check matters: without it the wipe would destroy
// the source too.
KeyPair& KeyPair::operator=(const KeyPair& other) {
  if (this != &other) {
    wipe_secret(secret_key);
    secret_key = other.secret_key;
    public_key = other.public_key;
  }
  return *this;
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  if (this != &other) {
    // A move replaces the buffer, so the old key can only be wiped before it.
    wipe_secret(secret_key);
    secret_key = std::move(other.secret_key);
    public_key = std::move(other.public_key);
  }
  return *this;
}

KeyPair::~KeyPair() { wipe_secret(secret_key); }

Config& Config::operator=(const Config& other) {
  if (this != &other) {
    // Only the password needs wiping here; assigning key_pair below wipes the old secret key
    // through KeyPair's own operator.
    wipe_secret(password);
    id = other.id;
    enc_id = other.enc_id;
    password = other.password;
    salt = other.salt;
    key_pair = other.key_pair;
    key_confirmed = other.key_confirmed;
    keys_confirmed = other.keys_confirmed;
  }
  return *this;
}

Config& Config::operator=(Config&& other) noexcept {
  if (this != &other) {
    wipe_secret(password);
    id = std::move(other.id);
    enc_id = std::move(other.enc_id);
    password = std::move(other.password);
    salt = std::move(other.salt);
    key_pair = std::move(other.key_pair);
    key_confirmed = other.key_confirmed;
    keys_confirmed = std::move(other.keys_confirmed);
  }
  return *this;
}

// The key_pair member is destroyed after this body and wipes its secret key itself.
Config::~Config() { wipe_secret(password); }

Config clone_config(const Config& config) { return config; }
// Moves the contents into a local whose destructor wipes them on return, without waiting for the
// caller's object to end.
void drop_config(Config&& config) { Config gone(std::move(config)); }

Socks5Server& Socks5Server::operator=(const Socks5Server& other) {
  if (this != &other) {
    wipe_secret(password);
    proxy = other.proxy;
    username = other.username;
    password = other.password;
  }
  return *this;
}

Socks5Server& Socks5Server::operator=(Socks5Server&& other) noexcept {
  if (this != &other) {
    wipe_secret(password);
    proxy = std::move(other.proxy);
    username = std::move(other.username);
    password = std::move(other.password);
  }
  return *this;
}

Socks5Server::~Socks5Server() { wipe_secret(password); }

Config2& Config2::operator=(const Config2& other) {
  if (this != &other) {
    wipe_secret(unlock_pin);
    rendezvous_server = other.rendezvous_server;
    nat_type = other.nat_type;
    serial = other.serial;
    unlock_pin = other.unlock_pin;
    trusted_devices = other.trusted_devices;
    // An old proxy password is wiped either way: by Socks5Server's assignment when both sides hold
    // settings, by its destructor when the new side is empty.
    socks = other.socks;
    options = other.options;
  }
  return *this;
}

Config2& Config2::operator=(Config2&& other) noexcept {
  if (this != &other) {
    wipe_secret(unlock_pin);
    rendezvous_server = std::move(other.rendezvous_server);
    nat_type = other.nat_type;
    serial = other.serial;
    unlock_pin = std::move(other.unlock_pin);
    trusted_devices = std::move(other.trusted_devices);
    socks = std::move(other.socks);
    options = std::move(other.options);
  }
  return *this;
}

Config2::~Config2() { wipe_secret(unlock_pin); }

Config2 clone_config2(const Config2& config) { return config; }
void drop_config2(Config2&& config) { Config2 gone(std::move(config)); }

// With equal sizes and unique keys, finding each entry of a in b is enough; no second pass is
// needed. {x:1} and {y:1} have the same size but fail at find.
bool config_maps_equal(const ConfigOptions& a, const ConfigOptions& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace vyx_common
