/*
 * Evaluates one condition before and after a change and calls a hook when the results differ, in
 * either direction.
 */
#include "ipc/probe_guard.hpp"

#include "server/network_hooks.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/network_settings.hpp"

namespace corvane::ipc {

using server::network_hooks;

bool websocket_off_without_proxy() {
  // Any value other than exactly "Y", an empty one included, counts as off.
  return !vyx_common::config2_socks().has_value() && vyx_common::config2_option(vyx_common::kAllowWebsocket) != "Y";
}

void start_network_probes(bool before) {
  if (websocket_off_without_proxy() == before) return;
  auto& h = network_hooks();
  if (h.spawn_probe_threads) h.spawn_probe_threads();
}

ProbeGuard::~ProbeGuard() { start_network_probes(before_); }

}  // namespace corvane::ipc
