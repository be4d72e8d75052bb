#include "composition.hpp"

#include "common/network_probes.hpp"
#include "server/platform_hooks.hpp"

namespace corvane {

void compose_process() {
  common::install_network_probes();
  server::install_platform_hooks();
}

}  // namespace corvane
