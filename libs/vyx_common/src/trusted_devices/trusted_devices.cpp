#include "vyx_common/process_global.hpp"
#include "vyx_common/trusted_devices.hpp"

#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/password_security.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace vyx_common {
namespace {

constexpr std::string_view kTarget = "vyx_common::config";

// The opened list, so readers need not open and parse the sealed text each
// time. Locked after global_config2, never before it.
struct TrustedDevicesCache {
  std::shared_mutex lock;
  std::vector<TrustedDevice> list;
  bool loaded = false;
};

TrustedDevicesCache& trusted_devices_cache() {
  static NoDestructor<TrustedDevicesCache> cache;
  return *cache;
}

// Drops expired entries, seals and stores the list and caches it. With
// `only_if_unloaded` nothing happens once the cache holds a list, which is
// then newer than the caller's.
void store_trusted_devices(std::vector<TrustedDevice> list, bool only_if_unloaded) {
  list = drop_expired_trusted_devices(std::move(list), trusted_devices_now_ms());
  std::string text = trusted_devices_to_json(list);
  if (text.size() > kMaxTrustedDevicesJson) {
    LOG_ERROR(kTarget, "Trusted devices too large: {}", text.size());
    return;
  }
  std::string sealed = encrypt_stored_text(text, kSealedTrustedDevicesMaxChars);
  auto& g = global_config2();
  std::unique_lock record_lock(g.lock);
  auto& cache = trusted_devices_cache();
  std::unique_lock cache_lock(cache.lock, std::defer_lock);
  if (only_if_unloaded) {
    cache_lock.lock();
    if (cache.loaded) return;
  }
  Config2 next = g.value;
  next.trusted_devices = std::move(sealed);
  if (!commit_global_config2(g, std::move(next))) return;
  if (!cache_lock.owns_lock()) cache_lock.lock();
  cache.list = std::move(list);
  cache.loaded = true;
}

}  // namespace

void set_trusted_devices(std::vector<TrustedDevice> list) { store_trusted_devices(std::move(list), false); }

std::vector<TrustedDevice> config2_trusted_devices() {
  auto& cache = trusted_devices_cache();
  {
    std::shared_lock lk(cache.lock);
    if (cache.loaded) return cache.list;
  }
  std::string stored = read_global_config2([](const Config2& c) { return c.trusted_devices; });
  OpenedText opened = decrypt_stored_text(stored);
  if (!opened.opened) return {};
  auto parsed = trusted_devices_from_json(opened.text);
  std::vector<TrustedDevice> list;
  if (parsed) {
    list = std::move(*parsed);
    auto kept = drop_expired_trusted_devices(list, trusted_devices_now_ms());
    if (kept.size() != list.size()) {
      list = kept;
      // Rewrites the stored list unless a newer one was set meanwhile.
      store_trusted_devices(std::move(kept), true);
    }
  }
  std::unique_lock lk(cache.lock);
  // A list set meanwhile is newer than the text opened above.
  if (cache.loaded) return cache.list;
  cache.list = list;
  cache.loaded = true;
  return list;
}

std::string trusted_devices_json() { return trusted_devices_to_json(config2_trusted_devices()); }

void remove_trusted_devices(const std::vector<std::vector<uint8_t>>& hwids) {
  auto list = config2_trusted_devices();
  std::erase_if(list, [&](const TrustedDevice& d) { return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end(); });
  set_trusted_devices(std::move(list));
}

}  // namespace vyx_common
