// What the native side of privacy mode holds now, read under its lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::test {

struct NativeSnapshot {
  bool privacy_active;
  bool shutdown_requested;
  bool monitor_running;
  uint64_t monitor_start_ms;
  size_t saved_tables;
  bool tap_installed;
};
NativeSnapshot native_snapshot();

}  // namespace corvane::test
