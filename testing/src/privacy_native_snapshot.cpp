/*
 * Copies the native privacy state into a plain struct while holding its lock, reducing the saved
 * tables to their count and the tap to installed or not.
 */
#include "vyx_test/privacy_native_snapshot.hpp"

#include <mutex>

#include "platform/privacy_native/native_state.hpp"

namespace corvane::test {

NativeSnapshot native_snapshot() {
  auto& s = platform::privacy_native::native();
  std::lock_guard lk(s.native_lock);
  return NativeSnapshot{s.privacy_active,   s.shutdown_requested,        s.monitor_running,
                        s.monitor_start_ms, s.saved_gamma_tables.size(), s.event_tap.load() != 0};
}

}  // namespace corvane::test
