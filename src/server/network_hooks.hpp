// Seams to the network layer's process-wide state that settings changes
// touch: the per-host TLS fallback caches (wired to the network layer's
// caches from the start) and the network probes (nothing until the network
// layer installs them). Tests replace them to count the calls.
#pragma once

#include <functional>

namespace corvane::server {

struct NetworkHooks {
  std::function<void()> clear_tls_type_cache;
  std::function<void()> clear_tls_accept_invalid_cache;
  // Starts the public-address discovery thread, then the NAT-type test.
  std::function<void()> spawn_probe_threads;
  // Starts the rendezvous-server test on a thread of its own.
  std::function<void()> spawn_test_rendezvous_thread;
};

NetworkHooks& network_hooks();

// Empties the TLS type cache, then the accept-invalid cache.
void reset_tls_fallback_cache();
// Calls the rendezvous-test starter when one is installed; does not wait.
void spawn_test_rendezvous_thread();

}  // namespace corvane::server
