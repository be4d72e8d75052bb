// The service's entry after start-up: it names the user and runs the
// protected "_service" channel until its server cannot go on.
#pragma once

#include <string>

namespace corvane::platform::macos {

// The account name of the effective user id, or "Unknown".
std::string get_active_username();
void run_ipc_service();

}  // namespace corvane::platform::macos
