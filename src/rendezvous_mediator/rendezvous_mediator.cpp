/*
 * Holds three process-wide atomic flags, all false at start, and a restart request that raises two
 * of them.
 */
#include "rendezvous_mediator/rendezvous_mediator.hpp"

#include "vyx_common/log.hpp"

namespace corvane::rendezvous_mediator {

std::atomic<bool>& mediator_exit_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& mediator_restart_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& mediator_deploy_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void restart_rendezvous_mediator() {
  // Raised first, so a thread that sees the restart flag set finds this one raised too, unless it
  // was cleared since.
  mediator_exit_requested().exchange(true, std::memory_order_seq_cst);
  mediator_restart_requested().exchange(true, std::memory_order_seq_cst);
  LOG_INFO("libcorvane::rendezvous_mediator", "server restart");
}

}  // namespace corvane::rendezvous_mediator
