// The application bundle as seen from this process: relaunching it when the
// process ends itself.
#pragma once

#include <string>
#include <string_view>

namespace corvane::platform::macos {

// The program that opens an application bundle. A setting, never a search
// of PATH; only an absolute path is run.
inline constexpr std::string_view kDefaultRelaunchProgram = "/usr/bin/open";
void set_relaunch_program(std::string path);
std::string relaunch_program();

// Starts the relaunch program with "-n" and "/Applications/<app>.app",
// inheriting the standard streams and nothing else; not waited for. False
// when it could not be started.
bool relaunch_application(const std::string& app_name);

}  // namespace corvane::platform::macos
