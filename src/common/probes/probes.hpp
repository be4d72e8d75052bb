// What the network probes share: the connect time-out towards a rendezvous
// server, the hooks through which they reach what lies above src/common (the
// IPC request for the proxy settings, the tests' end-of-thread signal), and
// the starter of the two probes that a change of the connection mode runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

namespace corvane::common::probes {

// The product's connect time-out towards a rendezvous server, the same for
// the NAT-type test and the rendezvous-server test; a server that has not
// answered the connect after 18 s counts as unreachable.
inline constexpr uint64_t kRendezvousConnectTimeoutMs = 18000;

// Set before any probe starts; an unset hook is skipped.
struct ProbeHooks {
  // Brings the proxy settings and "allow-websocket" up to date from the
  // user's main process (the IPC request for them). The NAT-type test runs
  // it to completion on a runtime of its own before it tests.
  std::function<boost::asio::awaitable<void>()> refresh_proxy_settings;
  // Called with "public-ipv6", "nat" or "rendezvous-test" as the last thing
  // a probe thread does (tests wait on it).
  std::function<void(std::string_view probe)> thread_ended;
};
ProbeHooks& probe_hooks();

// Calls the thread_ended hook when one is set.
void report_thread_ended(std::string_view probe);

// Starts the public IPv6 thread, then the NAT thread, both detached.
void spawn_probe_threads();

}  // namespace corvane::common::probes
