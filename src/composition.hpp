// The wiring of a real process: the probes and hooks the handler reaches
// through its seams. The service and the test host compose themselves with
// it, so both run the same parts.
#pragma once

namespace corvane {

// Installs the real network probes (NAT-type test, public IPv6 discovery,
// rendezvous-server test) behind the network hooks, the IPC request for the
// proxy settings behind the probes' hook, and the real platform functions
// behind the process hooks (privacy mode, the release of held keys). Once,
// after logging is set up and before the IPC server runs.
void compose_process();

}  // namespace corvane
