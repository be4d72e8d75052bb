#include "composition.hpp"

#include <boost/asio/awaitable.hpp>

#include "common/probes/probe_thread.hpp"
#include "common/probes/probes.hpp"
#include "common/probes/rendezvous_latency.hpp"
#include "ipc/client.hpp"
#include "server/network_hooks.hpp"
#include "server/platform_hooks.hpp"

namespace corvane {

using common::probes::probe_hooks;
using common::probes::rendezvous_test_thread_main;
using common::probes::spawn_detached_thread;
using common::probes::spawn_probe_threads;
using ipc::request_socks_ws;
using server::install_platform_hooks;
using server::network_hooks;

namespace {

// The request stores what the main process answers; the NAT-type test only
// waits for it.
boost::asio::awaitable<void> refresh_proxy_settings() { co_await request_socks_ws(); }

// The probes get the IPC request they need, and the handler's network hooks
// get the probe starters.
void install_network_probes() {
  probe_hooks().refresh_proxy_settings = refresh_proxy_settings;
  auto& h = network_hooks();
  h.spawn_probe_threads = spawn_probe_threads;
  h.spawn_test_rendezvous_thread = [] { spawn_detached_thread(rendezvous_test_thread_main); };
}

}  // namespace

void compose_process() {
  install_network_probes();
  install_platform_hooks();
}

}  // namespace corvane
