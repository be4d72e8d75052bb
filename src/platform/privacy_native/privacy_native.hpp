// The native side of privacy mode: every online display is blacked out with
// an all-zero gamma table (its own table saved under its UUID first) and local
// keyboard and mouse input is blocked by an event tap at the HID level that
// lets the product's own simulated events through. While it is on, display
// reconfigurations are watched: an added display is blacked out too, and after
// each change a monitor re-applies the blackout for 5000 ms whenever the
// system puts a gamma table back. Logs through the platform log.
//
// Everything here runs on the main thread: an entry point called from
// another thread hands its whole operation to the main queue with one sync
// call before it takes `native_lock`, and nothing that holds `native_lock`
// waits for anything. (Callers on the main thread may hold the privacy-mode
// object and registry locks, which come before `native_lock` in the lock
// order.) The native state is never destroyed: tasks and callbacks may still
// run at exit.
#pragma once

#include <cstdint>
#include <string>

#include "standin/displays.hpp"
#include "standin/events.hpp"

namespace corvane::platform::privacy_native {

// Turns privacy mode on (true when it is on afterwards) or off (false only
// when a saved gamma table could not be restored). Callable from any thread.
bool MacSetPrivacyMode(bool on);

// The tap callback: the event to let it through, null to drop it.
standin::Event* LocalInputTapCallback(standin::TapProxy proxy, standin::EventType type, standin::Event* event,
                                      void* user);
// The display-reconfiguration callback.
void DisplayReconfigurationCallback(standin::DisplayId display, uint32_t flags, void* user);
// The display's UUID text; empty when it has none or it does not fit 128 bytes.
std::string GetDisplayUUIDString(standin::DisplayId display);

}  // namespace corvane::platform::privacy_native
