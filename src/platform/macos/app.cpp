/*
 * Launches the configured program on an application's bundle. The program path is a guarded
 * process-wide string, and each relaunch works on its own snapshot, so a concurrent change does
 * not disturb a spawn under way.
 */
#include "platform/macos/app.hpp"

#include <spawn.h>

#include <mutex>

#include "vyx_common/process_global.hpp"

extern char** environ;

namespace corvane::platform::macos {

namespace {

using RelaunchSetting = vyx_common::Guarded<std::string>;
RelaunchSetting& relaunch_setting() {
  static vyx_common::NoDestructor<RelaunchSetting> s{kDefaultRelaunchProgram};
  return *s;
}

}  // namespace

void set_relaunch_program(std::string path) {
  relaunch_setting().with([&](std::string& program) { program = std::move(path); });
}

std::string relaunch_program() {
  return relaunch_setting().snapshot();
}

bool relaunch_application(const std::string& app_name) {
  std::string program = relaunch_program();
  // The empty test must come first, since front() on an empty string is undefined.
  if (program.empty() || program.front() != '/') return false;
  std::string arg_new = "-n";
  std::string bundle = "/Applications/" + app_name + ".app";
  // These pointers refer to the local strings, which have to live until posix_spawn returns.
  char* argv[] = {program.data(), arg_new.data(), bundle.data(), nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The listener and every connection stay with this process.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int r = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly; 0 means that the child was started, not that it
  // succeeded.
  return r == 0;
}

}  // namespace corvane::platform::macos
