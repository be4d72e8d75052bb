#include "server/network_hooks.hpp"

namespace corvane {

NetworkHooks& network_hooks() {
  static auto* h = new NetworkHooks;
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

}  // namespace corvane
