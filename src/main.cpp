// The service's start-up.
#include "common/custom_client_config.hpp"
#include "common/startup.hpp"
#include "composition.hpp"
#include "ipc/auth/auth.hpp"
#include "platform/macos/service.hpp"
#include "vyx_common/log.hpp"

// The child check comes first, so such a process exits before any service set-up. run_ipc_service
// returns once the server has ended, and the exit code is still 0.
int main(int argc, char** argv) {
  if (corvane::common::is_hwcodec_check_child(argc, argv)) return 0;
  corvane::common::prepare_process();
  corvane::ipc::auth::capture_current_executable();
  corvane::common::load_custom_client_config();
  vyx_common::init_log(false, "service");
  corvane::compose_process();
  corvane::platform::macos::run_ipc_service();
  return 0;
}
