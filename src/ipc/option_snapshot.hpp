// The options whose change needs a restart of a long-running part of the
// product, taken before a settings change and compared after it.
#pragma once

#include <string>
#include <vector>

namespace corvane::ipc {

struct OptionSnapshot {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;
};

OptionSnapshot snapshot_restart_options();
// Compares with the options now in force and pulls the restart hooks.
void restart_on_option_change(OptionSnapshot snapshot);

// Releasing the guard runs the comparison, also when the handler that took
// it is abandoned.
class OptionSnapshotGuard {
 public:
  OptionSnapshotGuard() : snapshot_(snapshot_restart_options()) {}
  OptionSnapshotGuard(const OptionSnapshotGuard&) = delete;
  OptionSnapshotGuard& operator=(const OptionSnapshotGuard&) = delete;
  ~OptionSnapshotGuard() { restart_on_option_change(std::move(snapshot_)); }

 private:
  OptionSnapshot snapshot_;
};

}  // namespace corvane::ipc
