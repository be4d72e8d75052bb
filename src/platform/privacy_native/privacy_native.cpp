/*
 * Blacks out the displays by zeroing their gamma tables and blocks local input with an event tap
 * while privacy mode is on. Turning on installs the tap and the display callback, then saves and
 * zeroes the tables; turning off takes these away and writes the saved tables back. Display
 * changes arrive through the callback, which blacks out an added display and starts a timed
 * monitor that reapplies the blackout if the system undoes it. When an added display cannot be
 * handled, a shutdown is queued on the main queue. The shared NativeState is changed under
 * native_lock.
 */
#include "platform/privacy_native/privacy_native.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/privacy_native/native_state.hpp"

#include "standin/services.hpp"

namespace corvane::platform::privacy_native {

// Left alive at exit because queued ticks and system callbacks may still reach it.
NativeState& native() {
  static NativeState& state = *new NativeState;
  return state;
}

namespace {

using standin::DisplayId;
using standin::EventType;
using standin::platform_log;

// The input the tap blocks: mouse buttons, moves and drags, keys, the scroll
// wheel and other mouse buttons. Modifier-flag changes (12) always pass.
constexpr uint64_t kBlockedEvents =
    standin::event_mask_bit(EventType::LeftMouseDown) | standin::event_mask_bit(EventType::LeftMouseUp) |
    standin::event_mask_bit(EventType::RightMouseDown) | standin::event_mask_bit(EventType::RightMouseUp) |
    standin::event_mask_bit(EventType::MouseMoved) | standin::event_mask_bit(EventType::LeftMouseDragged) |
    standin::event_mask_bit(EventType::RightMouseDragged) | standin::event_mask_bit(EventType::KeyDown) |
    standin::event_mask_bit(EventType::KeyUp) | standin::event_mask_bit(EventType::ScrollWheel) |
    standin::event_mask_bit(EventType::OtherMouseDown) | standin::event_mask_bit(EventType::OtherMouseUp) |
    standin::event_mask_bit(EventType::OtherMouseDragged);
// Pins the mask to bits 1-7, 10, 11, 22 and 25-27. Bit 12 (0x1000), the modifier-flag change, must
// stay clear.
static_assert(kBlockedEvents == 0x0E400CFE);

// An event with this value in its source user data passes the tap even while input is blocked.
constexpr int64_t kOwnEventMark = 100;
constexpr int64_t kHidSystemState = static_cast<int64_t>(standin::SourceStateId::HidSystem);
// The display UUID text is converted through a buffer of this many bytes.
constexpr size_t kUuidBuffer = 128;
// The monitor looks every 200 ms for 5000 ms after the latest change; a
// sample above 0.01 counts as a table the system put back.
constexpr std::chrono::milliseconds kMonitorInterval{200};
constexpr uint64_t kMonitorWindowMs = 5000;
constexpr float kLitSample = 0.01f;

std::vector<float> zeros(uint32_t n) { return std::vector<float>(n, 0.0f); }

// Sets all-zero tables of the display's capacity; the platform's code.
standin::PlatformError set_black(DisplayId d, uint32_t capacity) {
  // One vector of zeros serves as red, green and blue.
  auto z = zeros(capacity);
  return standin::displays().set_transfer_table(d, z, z, z);
}

// Reads the display's table; the 3n samples, or nullopt on a failed read.
std::optional<std::vector<float>> read_gamma(DisplayId d, uint32_t capacity) {
  std::vector<float> r(capacity), g(capacity), b(capacity);
  uint32_t n = 0;
  if (standin::displays().get_transfer_table(d, capacity, r, g, b, n) != standin::kSuccess) return std::nullopt;
  // The reported count is clamped because the copies below would otherwise run past the vectors.
  // With n = 256, red takes samples 0-255, green 256-511 and blue 512-767, the layout
  // RestoreSavedGamma splits again.
  n = std::min(n, capacity);
  std::vector<float> samples;
  samples.reserve(3 * size_t{n});
  samples.insert(samples.end(), r.begin(), r.begin() + n);
  samples.insert(samples.end(), g.begin(), g.begin() + n);
  samples.insert(samples.end(), b.begin(), b.begin() + n);
  return samples;
}

// Does not save the present table, so a caller that wants it back has to read it first, as
// display_added does.
bool ApplyBlackoutToDisplay(DisplayId d) {
  uint32_t capacity = standin::displays().gamma_table_capacity(d);
  if (capacity == 0) {
    platform_log("ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not supported", d);
    return false;
  }
  if (auto e = set_black(d, capacity); e != standin::kSuccess) {
    platform_log("ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)", d, e);
    return false;
  }
  return true;
}

// Writes each saved table back to the display that has its UUID now, whatever id it had when
// saved. A display that has gone offline is skipped and does not count as a failure; only a
// refused write makes the result false. The map is left as it is, and the callers clear it.
bool RestoreSavedGamma(NativeState& s) {
  bool ok = true;
  for (const auto& [uuid, samples] : s.saved_gamma_tables) {
    DisplayId found = 0;
    for (DisplayId d : standin::displays().online_displays()) {
      if (GetDisplayUUIDString(d) == uuid) {
        found = d;
        break;
      }
    }
    if (found == 0) {
      platform_log("Display with UUID %s no longer online, skipping gamma restore", uuid.c_str());
      continue;
    }
    // The three channels lie one after the other, so 768 samples give n = 256 and offsets 0, 256
    // and 512.
    size_t n = samples.size() / 3;
    if (n == 0) continue;
    std::span<const float> all(samples);
    if (auto e = standin::displays().set_transfer_table(found, all.subspan(0, n), all.subspan(n, n),
                                                        all.subspan(2 * n, n));
        e != standin::kSuccess) {
      platform_log("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", found, uuid.c_str(), e);
      ok = false;
    }
  }
  return ok;
}

// Main thread only.
bool CreateInputBlockTap(NativeState& s) {
  // A tap already in place is kept, so a second call does not install another.
  if (s.event_tap.load() != 0) return true;
  auto& taps = standin::taps();
  auto tap = taps.create_tap(standin::TapLocation::Hid, standin::TapPlacement::HeadInsert,
                             standin::TapOptions::Default, kBlockedEvents, LocalInputTapCallback, nullptr);
  if (tap == 0) {
    platform_log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  // Without its run-loop source the tap never sees an event: input would
  // pass while privacy mode reports on.
  auto source = taps.create_run_loop_source(tap);
  if (source == 0) {
    taps.release_tap(tap);
    platform_log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  taps.add_to_main_run_loop(source);
  taps.enable_tap(tap, true);
  s.event_tap_source = source;
  // The callback reads this without native_lock; while it is 0 the callback has no tap to
  // re-enable.
  s.event_tap.store(tap);
  return true;
}

// Main thread only.
void RemoveInputBlockTap(NativeState& s) {
  auto tap = s.event_tap.load();
  if (tap == 0) return;
  auto& taps = standin::taps();
  // Taken down in the reverse of the set-up: disabled, taken off the run loop, then released,
  // source before tap. Zeroing the handles last makes a second call do nothing.
  taps.enable_tap(tap, false);
  taps.remove_from_main_run_loop(s.event_tap_source);
  taps.release_run_loop_source(s.event_tap_source);
  taps.release_tap(tap);
  s.event_tap.store(0);
  s.event_tap_source = 0;
}

void BlackoutMonitorTick(uint64_t generation);

// native_lock held.
void StartBlackoutMonitor(NativeState& s, const char* reason) {
  // The start is renewed even when a chain is already running, which lengthens its window: started
  // at 10000 ms and renewed at 12000 ms, it runs to about 17000 ms instead of 15000 ms.
  s.monitor_start_ms = standin::monotonic_ms();
  platform_log("Starting blackout monitor: %s", reason);
  if (s.monitor_running) return;
  s.monitor_running = true;
  // If the mode is turned off and on again within one interval, a tick of chain 1 may still be
  // queued when chain 2 starts. The new number makes that old tick return at once without clearing
  // monitor_running.
  uint64_t generation = ++s.monitor_generation;
  standin::main_queue().after(kMonitorInterval, [generation] { BlackoutMonitorTick(generation); });
}

// One step of the chain: it checks the displays and queues its own successor until the window is
// over. It takes native_lock itself, so it must come from the queue and not be called by code that
// holds the lock.
void BlackoutMonitorTick(uint64_t generation) {
  auto& s = native();
  std::lock_guard lk(s.native_lock);
  if (generation != s.monitor_generation || !s.monitor_running) return;
  if (!s.privacy_active) {
    s.monitor_running = false;
    return;
  }
  uint64_t now = standin::monotonic_ms();
  uint64_t deadline = s.monitor_start_ms + kMonitorWindowMs;
  auto& displays = standin::displays();
  for (DisplayId d : displays.online_displays()) {
    uint32_t capacity = displays.gamma_table_capacity(d);
    if (capacity == 0) continue;
    // A display that cannot be read is passed over for this tick; the next one tries it again.
    auto samples = read_gamma(d, capacity);
    if (!samples) continue;
    bool lit = std::any_of(samples->begin(), samples->end(), [](float v) { return v > kLitSample; });
    if (lit) {
      platform_log("Gamma was restored by system, reapplying blackout");
      // One lit display is enough to black out all that are online, so the scan can stop
      // afterwards.
      for (DisplayId each : displays.online_displays()) ApplyBlackoutToDisplay(each);
      break;
    }
  }
  // The deadline is tested after the scan, so the tick that reaches it still checks the displays
  // once more before the chain ends.
  if (now < deadline) {
    standin::main_queue().after(kMonitorInterval, [generation] { BlackoutMonitorTick(generation); });
  } else {
    platform_log("Blackout monitoring period ended");
    s.monitor_running = false;
  }
}

void ExecuteDeferredShutdown() {
  auto& s = native();
  std::lock_guard lk(s.native_lock);
  // The state may have changed between request and execution: a turn_off in between clears the
  // request, and this then does nothing.
  if (s.shutdown_requested && s.privacy_active) {
    platform_log("Executing deferred privacy mode shutdown");
    standin::displays().remove_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
    RemoveInputBlockTap(s);
    RestoreSavedGamma(s);
    standin::displays().restore_color_sync_settings();
    s.saved_gamma_tables.clear();
    s.privacy_active = false;
    s.monitor_start_ms = 0;
    s.monitor_running = false;
  }
  // Cleared on either path, since a request left standing would make RequestPrivacyModeShutdown
  // ignore later ones.
  s.shutdown_requested = false;
}

// native_lock held.
void RequestPrivacyModeShutdown(NativeState& s, const char* reason) {
  // The shutdown is queued because the caller holds native_lock, which ExecuteDeferredShutdown
  // locks again; a direct call would deadlock on the non-recursive mutex. Further requests before
  // it runs are merged into the first.
  if (s.shutdown_requested) return;
  s.shutdown_requested = true;
  platform_log("Privacy mode shutdown requested: %s", reason);
  standin::main_queue().async(ExecuteDeferredShutdown);
}

// native_lock held: takes everything a failed turn-on set up away again.
void undo_turn_on(NativeState& s, bool log_fallback) {
  // The callback and the tap go first, then the tables. privacy_active is not touched, as turn_on
  // sets it only on success. Clearing the saved tables lets the next attempt read fresh ones.
  standin::displays().remove_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
  RemoveInputBlockTap(s);
  if (!RestoreSavedGamma(s)) {
    if (log_fallback)
      platform_log(
          "Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as "
          "fallback");
    standin::displays().restore_color_sync_settings();
  }
  s.saved_gamma_tables.clear();
}

// Runs on the main thread with native_lock held. The tap and the callback are set up before a
// display is touched, so their failure needs no gamma restore; later failures go through
// undo_turn_on. Already being on counts as success.
bool turn_on(NativeState& s) {
  if (s.privacy_active) return true;
  if (!CreateInputBlockTap(s)) return false;
  auto& displays = standin::displays();
  // Unwatched, a display plugged in later would stay lit: as with a display
  // that cannot be blacked out, privacy mode does not turn on. No display
  // has been touched yet; only the tap is taken away again.
  if (auto e = displays.register_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
      e != standin::kSuccess) {
    platform_log("MacSetPrivacyMode: Failed to register display reconfiguration callback (error: %d)", e);
    RemoveInputBlockTap(s);
    return false;
  }
  auto online = displays.online_displays();
  if (online.empty()) {
    // With no display online the mode is still on: input is blocked, and a display added later is
    // blacked out through the callback, which acts only while privacy_active is set.
    s.privacy_active = true;
    return true;
  }
  uint32_t attempted = 0, succeeded = 0;
  for (DisplayId d : online) {
    std::string uuid = GetDisplayUUIDString(d);
    // The UUID is the key under which the table is saved and found again, so a display without one
    // ends the attempt, and displays already blacked out are restored.
    if (uuid.empty()) {
      platform_log("MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires all displays", d);
      undo_turn_on(s, false);
      return false;
    }
    // The table has to be read before the blackout below, or zeros would be saved as the original.
    // An entry already present is kept for the same reason.
    if (!s.saved_gamma_tables.contains(uuid)) {
      uint32_t capacity = displays.gamma_table_capacity(d);
      if (capacity == 0) {
        platform_log("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, not supported", d,
                     uuid.c_str());
      } else if (auto samples = read_gamma(d, capacity)) {
        s.saved_gamma_tables.emplace(uuid, std::move(*samples));
      } else {
        platform_log("MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)", d, uuid.c_str());
      }
    }
    // Without a saved table there would be nothing to write back, so such a display is neither
    // blacked out nor counted.
    if (s.saved_gamma_tables.contains(uuid)) {
      uint32_t capacity = displays.gamma_table_capacity(d);
      if (capacity == 0) {
        platform_log("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for blackout", d,
                     uuid.c_str());
      } else {
        ++attempted;
        if (auto e = set_black(d, capacity); e == standin::kSuccess)
          ++succeeded;
        else
          platform_log("MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)", d,
                       uuid.c_str(), e);
      }
    }
  }
  // One refused write undoes the whole attempt: 2 of 2 turns the mode on, 1 of 2 does not.
  if (attempted == 0 || succeeded == attempted) {
    s.privacy_active = true;
    return true;
  }
  platform_log("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)", succeeded, attempted);
  undo_turn_on(s, true);
  return false;
}

// Runs on the main thread with native_lock held. The mode is off afterwards even when the result
// is false, which tells that a saved table could not be written back. Clearing shutdown_requested
// also disarms a deferred shutdown still in the queue.
bool turn_off(NativeState& s) {
  if (!s.privacy_active) return true;
  standin::displays().remove_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
  RemoveInputBlockTap(s);
  bool ok = RestoreSavedGamma(s);
  standin::displays().restore_color_sync_settings();
  s.saved_gamma_tables.clear();
  s.privacy_active = false;
  s.shutdown_requested = false;
  s.monitor_running = false;
  s.monitor_start_ms = 0;
  return ok;
}

// native_lock held.
void display_added(NativeState& s, DisplayId d) {
  platform_log("Display %u added during privacy mode, applying blackout", d);
  std::string uuid = GetDisplayUUIDString(d);
  if (uuid.empty()) {
    platform_log("Failed to get UUID for newly added display %u, exiting privacy mode", d);
    RequestPrivacyModeShutdown(s, "Failed to get UUID for newly added display");
    return;
  }
  // A display that was unplugged and comes back still has its entry from before its blackout.
  // Reading it again could replace the original with a black table.
  if (!s.saved_gamma_tables.contains(uuid)) {
    uint32_t capacity = standin::displays().gamma_table_capacity(d);
    if (capacity == 0) {
      platform_log(
          "DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table capacity, exiting privacy "
          "mode",
          d, uuid.c_str());
      RequestPrivacyModeShutdown(s, "Newly added display has zero gamma table capacity");
      return;
    }
    auto samples = read_gamma(d, capacity);
    if (!samples) {
      platform_log(
          "DisplayReconfigurationCallback: Failed to get gamma table for display %u (UUID: %s), exiting privacy "
          "mode",
          d, uuid.c_str());
      RequestPrivacyModeShutdown(s, "Failed to get gamma table for newly added display");
      return;
    }
    s.saved_gamma_tables.emplace(uuid, std::move(*samples));
  }
  if (ApplyBlackoutToDisplay(d)) {
    // The system may write its own table after the display is added, so the blackout is watched
    // for a while.
    StartBlackoutMonitor(s, "after new display added");
  } else {
    platform_log("DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), exiting privacy mode",
                 d, uuid.c_str());
    RequestPrivacyModeShutdown(s, "Failed to blackout newly added display");
  }
}

}  // namespace

std::string GetDisplayUUIDString(DisplayId display) {
  auto text = standin::displays().display_uuid_text(display);
  // Text of 128 bytes or more is refused, leaving 127 as the longest accepted. The empty string
  // stands for failure, and callers have to test for it.
  if (!text || text->size() >= kUuidBuffer) return {};
  return text->substr(0, text->find('\0'));
}

bool MacSetPrivacyMode(bool on) {
  // The lock is taken inside the closure, on the main thread. A caller holding it while waiting
  // for that thread could deadlock with a monitor tick that wants the same lock.
  return standin::on_main_thread([on] {
    auto& s = native();
    std::lock_guard lk(s.native_lock);
    return on ? turn_on(s) : turn_off(s);
  });
}

// Returning the event lets it through, and returning null drops it. It takes no lock and reads
// only the atomic tap handle.
standin::Event* LocalInputTapCallback(standin::TapProxy, EventType type, standin::Event* event, void*) {
  // These two types report that the system switched the tap off; unless it is enabled again, local
  // input would pass from then on.
  if (type == EventType::TapDisabledByUserInput || type == EventType::TapDisabledByTimeout) {
    platform_log(type == EventType::TapDisabledByUserInput ? "EventTap was disabled by user input, re-enabling"
                                                           : "EventTap was disabled by timeout, re-enabling");
    if (auto tap = native().event_tap.load()) standin::taps().enable_tap(tap, true);
    return event;
  }
  if (!event) return event;
  // Tested before the source state, so a marked event passes even when its state is the HID one.
  if (event->integer_field(standin::kFieldSourceUserData) == kOwnEventMark) return event;
  if (event->integer_field(standin::kFieldSourceStateId) == kHidSystemState) return nullptr;
  return event;
}

void DisplayReconfigurationCallback(DisplayId display, uint32_t flags, void*) {
  // This call announces a change that has not happened yet; the work waits for the call that
  // follows it.
  if (flags & standin::kBeginConfiguration) return;
  standin::on_main_thread([display, flags] {
    auto& s = native();
    std::lock_guard lk(s.native_lock);
    // Read under the lock, because the mode may have been turned off before this closure ran.
    if (!s.privacy_active) return;
    // The flags can come combined, and the first match wins: an add with a mode change is handled
    // as an add, which also starts the monitor.
    if (flags & standin::kAddFlag) {
      display_added(s, display);
    } else if (flags & standin::kRemoveFlag) {
      platform_log("Display %u removed during privacy mode", display);
      StartBlackoutMonitor(s, "after display removal");
    } else if (flags & standin::kSetModeFlag) {
      platform_log("Display %u mode changed during privacy mode, reapplying blackout", display);
      // Nothing is blacked out here; the monitor's next tick, at most about 200 ms away, does it
      // if a display is lit.
      StartBlackoutMonitor(s, "after display mode change");
    }
  });
}

}  // namespace corvane::platform::privacy_native
