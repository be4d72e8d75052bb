// Seams from the handler to the parts of the product that act on the whole
// process: privacy mode, the release of keys still held down, the
// application object and the end of the process. Their owners install the
// real functions at start-up; an empty hook does nothing (the end of the
// process then flushes the logs and exits), and tests replace them to watch
// the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ipc/messages/nested.hpp"

namespace corvane::server {

struct ProcessHooks {
  // Queues the release of every key still recorded as held on the runtime's
  // queue; Close lets the runtime run that queue before the process ends.
  std::function<void()> fix_key_down_timeout_at_exit;
  // Turns privacy mode off through the installed implementation, if any.
  // Close does not look at the outcome.
  std::function<void(int32_t conn_id, ipc::messages::PrivacyModeState state)> turn_off_privacy_mode;
  // Installs the implementation registered under the key unless it is the
  // one installed already; an unregistered key changes nothing.
  std::function<void(std::string impl_key)> switch_privacy_mode_impl;
  // Asks the application object to terminate.
  std::function<void()> terminate_app;
  // Ends the process with the status. Empty: flush the logs, then _exit
  // (no static destructors while detached threads still run).
  std::function<void(int status)> exit_process;
};

// Process-wide; never destroyed.
ProcessHooks& process_hooks();

// Calls the hook when one is installed; exit_process falls back to the
// flush and _exit, so it returns only when a test replaced it.
void call_fix_key_down_timeout_at_exit();
void call_turn_off_privacy_mode(int32_t conn_id, ipc::messages::PrivacyModeState state);
void call_switch_privacy_mode_impl(std::string impl_key);
void call_terminate_app();
void call_exit_process(int status);

}  // namespace corvane::server
