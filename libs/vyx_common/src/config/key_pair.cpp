// Machine id and the Ed25519 key pair of the Config record.
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vyx_common/config.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/option_maps.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_common/process_global.hpp"

namespace vyx_common {
namespace {

constexpr std::string_view kTarget = "vyx_common::config";

// key_pair_cache: no record lock is ever taken while it is held.
using KeyPairCache = Guarded<std::optional<KeyPair>>;

KeyPairCache& key_pair_cache() {
  static NoDestructor<KeyPairCache> cache;
  return *cache;
}

// Key-pair stores under way on their detached threads. A leaf lock.
struct PendingStores {
  std::mutex lock;
  std::condition_variable done;
  int count = 0;
};

PendingStores& pending_key_pair_stores() {
  static NoDestructor<PendingStores> pending;
  return *pending;
}

}  // namespace

std::optional<std::string> mac_address_id() {
  for (const auto& mac : platform::hooks().mac_addresses()) {
    if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; })) continue;
    uint32_t n = (static_cast<uint32_t>(mac[2] & 0x1F) << 24) | (static_cast<uint32_t>(mac[3]) << 16) |
                 (static_cast<uint32_t>(mac[4]) << 8) | mac[5];
    LOG_INFO(kTarget, "Generated id {}", n);
    return std::to_string(n);
  }
  return std::nullopt;
}

std::optional<std::string> generate_auto_id() {
  if (builtin_settings_map().get("allow-hostname-as-id") != std::optional<std::string>("Y")) return mac_address_id();
  auto host = platform::hooks().host_name();
  if (!host) {
    LOG_WARN(kTarget, "Failed to get hostname, \"{}\", fallback to auto id", host.error());
    return mac_address_id();
  }
  std::string id = std::move(*host);
  std::replace(id.begin(), id.end(), ' ', '-');
  return id;
}

std::string config_id() {
  std::string id = read_global_config([](const Config& c) { return c.id; });
  if (!id.empty()) return id;
  auto fresh = generate_auto_id();
  if (!fresh) return {};
  config_set_id(*fresh);
  return *fresh;
}

void config_set_id(std::string id) {
  update_global_config([&](Config& c) {
    if (c.id == id) return false;
    c.id = std::move(id);
    return true;
  });
}

bool config_key_confirmed() {
  return read_global_config([](const Config& c) { return c.key_confirmed; });
}

void config_set_key_confirmed(bool confirmed) {
  update_global_config([&](Config& c) {
    if (c.key_confirmed == confirmed) return false;
    c.key_confirmed = confirmed;
    if (!confirmed) c.keys_confirmed.clear();
    return true;
  });
}

KeyPair config_key_pair() {
  if (auto cached = key_pair_cache().with([](const std::optional<KeyPair>& pair) { return pair; })) return *cached;
  Config file = load_config();
  KeyPair fresh;
  if (file.key_pair.secret_key.empty()) {
    ensure_sodium();
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    fresh = KeyPair(std::vector<uint8_t>(sk.begin(), sk.end()), std::vector<uint8_t>(pk.begin(), pk.end()));
    sodium_memzero(sk.data(), sk.size());
    // Checked on a copy of the stored record, before anyone sees the pair:
    // one its file could not hold is neither cached nor stored (the check
    // logs it), and the caller gets none. Not on the live record: sealing
    // the id while that record is first loaded comes here. The store checks
    // again against the live record.
    Config next = file;
    next.key_pair = fresh;
    if (!config_fits_file(next)) return {};
  }
  // Checked again under the lock, so concurrent callers get one pair.
  return key_pair_cache().with([&](std::optional<KeyPair>& pair) {
    if (pair) return *pair;
    if (!file.key_pair.secret_key.empty()) {
      pair = file.key_pair;
    } else {
      LOG_INFO(kTarget, "Generated new keypair for id: {}", file.id);
      pair = fresh;
      {
        std::lock_guard lk(pending_key_pair_stores().lock);
        ++pending_key_pair_stores().count;
      }
      std::thread([stored = fresh]() mutable {
        store_generated_key_pair(std::move(stored));
        auto& pending = pending_key_pair_stores();
        std::lock_guard lk(pending.lock);
        if (--pending.count == 0) pending.done.notify_all();
      }).detach();
    }
    return *pair;
  });
}

void store_generated_key_pair(KeyPair pair) {
  const bool stored = update_global_config([&](Config& c) {
    c.key_pair = std::move(pair);
    return true;
  });
  // The record grew too large for it meanwhile: the pair is not kept either.
  if (!stored) {
    KeyPair current = read_global_config([](const Config& c) { return c.key_pair; });
    invalidate_key_pair_cache_unless(current);
  }
}

void wait_key_pair_stores() {
  auto& pending = pending_key_pair_stores();
  std::unique_lock lk(pending.lock);
  pending.done.wait(lk, [&] { return pending.count == 0; });
}

std::optional<KeyPair> cached_or_stored_key_pair() {
  return key_pair_cache().with([](std::optional<KeyPair>& pair) -> std::optional<KeyPair> {
    if (pair) return *pair;
    Config file = load_config();
    if (file.key_pair.secret_key.empty()) return std::nullopt;
    pair = file.key_pair;
    return pair;
  });
}

bool invalidate_key_pair_cache_unless(const KeyPair& current) {
  return key_pair_cache().with([&](std::optional<KeyPair>& pair) {
    if (!pair || *pair == current) return false;
    pair.reset();
    return true;
  });
}

}  // namespace vyx_common
