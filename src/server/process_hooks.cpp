/*
 * Holds one process-wide set of hooks and calls each through a wrapper that tests it first,
 * because calling an empty std::function throws.
 */
#include "server/process_hooks.hpp"

#include "vyx_common/process_global.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

namespace corvane::server {

using ipc::messages::PrivacyModeState;

ProcessHooks& process_hooks() {
  static vyx_common::NoDestructor<ProcessHooks> h;
  return *h;
}

void call_fix_key_down_timeout_at_exit() {
  if (auto& f = process_hooks().fix_key_down_timeout_at_exit) f();
}

void call_turn_off_privacy_mode(int32_t conn_id, PrivacyModeState state) {
  if (auto& f = process_hooks().turn_off_privacy_mode) f(conn_id, state);
}

void call_switch_privacy_mode_impl(std::string impl_key) {
  if (auto& f = process_hooks().switch_privacy_mode_impl) f(std::move(impl_key));
}

void call_terminate_app() {
  if (auto& f = process_hooks().terminate_app) f();
}

void call_exit_process(int status) {
  if (auto& f = process_hooks().exit_process) {
    // A replacement may return, and then the process goes on without the flush.
    f(status);
    return;
  }
  // _exit runs no destructors that would write out buffered lines, so the registered loggers are
  // flushed first.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  _exit(status);
}

}  // namespace corvane::server
