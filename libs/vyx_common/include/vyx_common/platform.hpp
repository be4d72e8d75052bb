// Seams to the machine: everything outside our code that the settings store
// and the network layer consult goes through these hooks, so tests can
// replace any of them. Each hook starts as the real Linux implementation.
// Tests replace hooks before the code under test runs (not concurrently).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vyx_common::platform {

struct Hooks {
  // Environment variable, nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // Home directory of the user-database entry of the real user id.
  std::function<std::optional<std::string>()> user_db_home;
  // Account name of the effective user id (user database, else nullopt).
  std::function<std::optional<std::string>()> user_name;
  // Host name (gethostname); error text on failure.
  std::function<std::expected<std::string, std::string>()> host_name;
  // Hardware addresses of the network interfaces (getifaddrs), in order.
  std::function<std::vector<std::array<uint8_t, 6>>()> mac_addresses;
  // Machine identifier: /etc/machine-id, else /var/lib/dbus/machine-id,
  // trimmed; an empty identifier counts as a failure.
  std::function<std::expected<std::string, std::string>()> machine_id;
  // Wall clock.
  std::function<std::chrono::system_clock::time_point()> system_now;
  // Sleeps the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // A number unique to the calling thread within the process.
  std::function<uint64_t()> thread_number;
  // Process id.
  std::function<int64_t()> pid;
  // Effective user id.
  std::function<uint32_t()> effective_uid;
  // The first program argument (/proc/self/cmdline), empty when unknown.
  std::function<std::string()> program_arg0;
};

// The process-wide hooks.
Hooks& hooks();
// Puts every hook back to the real implementation.
void reset_hooks();

// Shorthands.
inline std::optional<std::string> env(const std::string& name) { return hooks().getenv(name); }
inline std::chrono::system_clock::time_point now() { return hooks().system_now(); }

}  // namespace vyx_common::platform
