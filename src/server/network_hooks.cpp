#include "server/network_hooks.hpp"

#include "vyx_common/tls.hpp"

namespace corvane::server {

NetworkHooks& network_hooks() {
  // The TLS caches are the network layer's own; tests may put counters here.
  static auto* h = [] {
    auto* hooks = new NetworkHooks;
    hooks->clear_tls_type_cache = vyx_common::clear_tls_type_cache;
    hooks->clear_tls_accept_invalid_cache = vyx_common::clear_tls_accept_invalid_cache;
    return hooks;
  }();
  return *h;
}

void reset_tls_fallback_cache() {
  auto& h = network_hooks();
  if (h.clear_tls_type_cache) h.clear_tls_type_cache();
  if (h.clear_tls_accept_invalid_cache) h.clear_tls_accept_invalid_cache();
}

void spawn_test_rendezvous_thread() {
  if (auto& start = network_hooks().spawn_test_rendezvous_thread) start();
}

}  // namespace corvane::server
