// The state of the native side of privacy mode. Internal to privacy_native:
// only its own code and the test support's snapshot of it include this.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standin/events.hpp"

namespace corvane::platform::privacy_native {

struct NativeState {
  // native_lock: guards everything below but `event_tap`, which the tap
  // callback reads without it (to re-enable the tap). Last in the lock
  // order, after the privacy-mode object's and the registry's.
  std::mutex native_lock;
  std::map<std::string, std::vector<float>> saved_gamma_tables;  // UUID -> n red, n green, n blue
  std::atomic<standin::TapHandle> event_tap{0};
  standin::RunLoopSourceHandle event_tap_source = 0;
  bool privacy_active = false;
  bool shutdown_requested = false;
  uint64_t monitor_start_ms = 0;
  bool monitor_running = false;
  // Each tick chain carries the generation it was started with, so a tick
  // left over from an earlier chain neither keeps a newer one going nor ends it.
  uint64_t monitor_generation = 0;
};

// The one state of the process, never destroyed.
NativeState& native();

}  // namespace corvane::platform::privacy_native
