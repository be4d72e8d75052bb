// The service's start-up.
#include <string_view>

#include "common/custom_client_config.hpp"
#include "common/network_probes.hpp"
#include "common/startup.hpp"
#include "ipc/auth/auth.hpp"
#include "platform/macos/service.hpp"
#include "server/platform_hooks.hpp"
#include "vyx_common/log.hpp"

int main(int argc, char** argv) {
  // The codec check child runs this executable; it must never become a
  // second service that could judge this one dead and take its socket.
  if (argc > 1 && std::string_view(argv[1]) == "--check-hwcodec-config") return 0;
  corvane::common::prepare_process();
  corvane::ipc::auth::capture_current_executable();
  corvane::common::load_custom_client_config();
  vyx_common::init_log(false, "service");
  corvane::common::install_network_probes();
  corvane::server::install_platform_hooks();
  corvane::platform::macos::run_ipc_service();
  return 0;
}
