// The guard around changes of options or proxy settings that starts the
// network probes when the service switched between connecting directly and
// through a proxy or WebSocket.
#pragma once

namespace corvane::ipc {

// No proxy configured and "allow-websocket" not "Y".
bool websocket_off_without_proxy();
// Starts the probes when the direct-connection condition differs from the
// value it had before a change.
void start_network_probes(bool websocket_off_without_proxy_before);

// Starts the network probes on release when the direct-connection condition
// changed meanwhile.
class ProbeGuard {
 public:
  ProbeGuard() : before_(websocket_off_without_proxy()) {}
  ProbeGuard(const ProbeGuard&) = delete;
  ProbeGuard& operator=(const ProbeGuard&) = delete;
  ~ProbeGuard();

 private:
  bool before_;
};

}  // namespace corvane::ipc
