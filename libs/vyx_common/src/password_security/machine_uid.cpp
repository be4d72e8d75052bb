// Key material of the machine key: the machine identifier, read once with
// retries (the identifier may not be readable yet early at boot), else the
// public key of the machine's key pair.
#include <atomic>
#include <chrono>
#include <mutex>

#include "vyx_common/config.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/platform.hpp"

namespace vyx_common {
namespace {

constexpr std::string_view kTarget = "vyx_common";
constexpr unsigned kMaxLoggedFailures = 30;

// Set once, never cleared; readers take no lock. Intentionally never freed.
std::atomic<const std::string*> machine_uid_cache{nullptr};
std::atomic<unsigned> machine_uid_error_count{0};
std::once_flag machine_uid_retries_once;

void set_machine_uid(std::string uid) {
  auto* fresh = new std::string(std::move(uid));
  const std::string* expected = nullptr;
  if (!machine_uid_cache.compare_exchange_strong(expected, fresh)) delete fresh;
}

std::vector<uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

void machine_uid_with_retries() {
  std::string user = platform::hooks().user_name().value_or("Unknown");
  while (!user.empty() && user.back() == '\0') user.pop_back();
  const int attempts = user == "root" ? 16 : 8;
  for (int i = 0; i < attempts; ++i) {
    auto uid = platform::hooks().machine_id();
    if (uid) {
      set_machine_uid(std::move(*uid));
      return;
    }
    LOG_ERROR(kTarget, "Failed to get machine uid in macOS retry #{}: {}", i, uid.error());
    platform::hooks().sleep(std::chrono::milliseconds(50));
  }
}

std::vector<uint8_t> machine_key_material() {
  std::call_once(machine_uid_retries_once, machine_uid_with_retries);
  if (const std::string* uid = machine_uid_cache.load(std::memory_order_acquire)) return to_bytes(*uid);
  auto uid = platform::hooks().machine_id();
  if (uid) {
    set_machine_uid(std::move(*uid));
    return to_bytes(*machine_uid_cache.load(std::memory_order_acquire));
  }
  unsigned seen = machine_uid_error_count.load();
  while (seen < kMaxLoggedFailures) {
    if (machine_uid_error_count.compare_exchange_weak(seen, seen + 1)) {
      LOG_ERROR(kTarget, "Failed to get machine uid: {}", uid.error());
      break;
    }
  }
  return config_key_pair().public_key;
}

}  // namespace vyx_common
