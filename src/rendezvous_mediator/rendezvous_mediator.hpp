// The rendezvous mediator's restart flags. The mediator itself runs in other
// processes of the product; the service only raises the flags.
#pragma once

#include <atomic>

namespace corvane::rendezvous_mediator {

std::atomic<bool>& mediator_exit_requested();
std::atomic<bool>& mediator_restart_requested();

// Cleared when the product was deployed; the mediator reads it.
std::atomic<bool>& mediator_deploy_flag();

// Raises both flags and logs "server restart".
void restart_rendezvous_mediator();

}  // namespace corvane::rendezvous_mediator
