/*
 * Points three of the process hooks at the input service and privacy mode through lambdas that
 * capture nothing, leaving terminate_app and exit_process as they were.
 */
#include "server/platform_hooks.hpp"

#include "privacy_mode/privacy_mode.hpp"
#include "server/input_service/input_service.hpp"
#include "server/process_hooks.hpp"

namespace corvane::server {

using ipc::messages::PrivacyModeState;

void install_platform_hooks() {
  auto& hooks = process_hooks();
  hooks.fix_key_down_timeout_at_exit = [] { input_service::fix_key_down_timeout_at_exit(); };
  // Close does not look at the outcome.
  hooks.turn_off_privacy_mode = [](int32_t conn_id, PrivacyModeState state) {
    (void)privacy_mode::turn_off_privacy_mode(conn_id, state);
  };
  // The key arrives by value, so it can be moved on without a second copy.
  hooks.switch_privacy_mode_impl = [](std::string key) { privacy_mode::switch_privacy_mode_impl(std::move(key)); };
}

}  // namespace corvane::server
