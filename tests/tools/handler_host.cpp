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
// HANDLER_HOST_STUN replaces the STUN server list of the public IPv6
// discovery. The real probes are installed as in the service: an Options or
// Socks change that switches between direct and proxy-or-WebSocket starts the
// public IPv6 discovery (against HANDLER_HOST_STUN) and the NAT-type test
// (against the rendezvous server of the settings, "custom-rendezvous-server"
// for tests), and TestRendezvousServer measures the listed servers; without
// those settings they reach for the built-in names. Run with the codec
// check's "--check-hwcodec-config" it exits with 0 at once, as the service.
// Logs go to the log directory under the name "handler_host". It serves until
// a Close ends it or it is killed; exit 1 when the channel cannot be served.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/probes/public_ipv6.hpp"
#include "common/startup.hpp"
#include "composition.hpp"
#include "ipc/server.hpp"
#include "platform/macos/app.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"

int main(int argc, char** argv) {
  if (corvane::common::is_hwcodec_check_child(argc, argv)) return 0;
  const char* app = std::getenv("HANDLER_HOST_APP");
  if (!app || !vyx_common::set_app_name(app)) return 2;
  if (const char* open = std::getenv("HANDLER_HOST_OPEN")) corvane::platform::macos::set_relaunch_program(open);
  if (const char* stun = std::getenv("HANDLER_HOST_STUN")) {
    std::vector<std::string> servers;
    std::string_view rest = stun;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (auto piece = rest.substr(0, comma); !piece.empty()) servers.emplace_back(piece);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    corvane::common::probes::set_stun_ipv6_servers(std::move(servers));
  }
  corvane::common::prepare_process();
  vyx_common::init_log(false, "handler_host");
  corvane::compose_process();
  vyx_common::IoError err = corvane::ipc::start_ipc_server("");
  LOG_ERROR("libcorvane::ipc", "Failed to start ipc: {}", err.text());
  return 1;
}
