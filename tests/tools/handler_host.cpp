// Serves the main IPC channel (postfix "") with the real handler, so tests
// can reach the branches that the service's own channel never passes on.
//
//   HANDLER_HOST_APP=<name> [HANDLER_HOST_OPEN=<absolute program>]
//     [HANDLER_HOST_STUN=<host:port>,...] handler_host [role arguments]
//
// The application name comes from HANDLER_HOST_APP (required; exit 2
// without a valid one), the settings and logs live under the caller's HOME,
// and the arguments decide the process role as for the service ("--server":
// a server process; none, or one not beginning with "--": a main process).
// HANDLER_HOST_OPEN replaces the program that relaunches the application.
// HANDLER_HOST_STUN is read once the network probes take a server list.
// Logs go to the log directory under the name "handler_host". It serves until
// a Close ends it or it is killed; exit 1 when the channel cannot be served.
#include <cstdlib>
#include <string>

#include "common/startup.hpp"
#include "ipc/server.hpp"
#include "platform/macos/app.hpp"
#include "server/platform_hooks.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"

int main() {
  const char* app = std::getenv("HANDLER_HOST_APP");
  if (!app || !vyx_common::set_app_name(app)) return 2;
  if (const char* open = std::getenv("HANDLER_HOST_OPEN")) corvane::set_relaunch_program(open);
  corvane::prepare_process();
  vyx_common::init_log(false, "handler_host");
  corvane::install_platform_hooks();
  corvane::IoError err = corvane::start_ipc_server("");
  LOG_ERROR("libcorvane::ipc", "Failed to start ipc: {}", err.text());
  return 1;
}
