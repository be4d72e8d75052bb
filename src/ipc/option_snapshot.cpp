/*
 * Reads eight settings from the configuration in force, and later reads them again to act on what
 * differs. Six of them share a single mediator restart, while each of the two audio settings has
 * its own call. The snapshot has to be taken before the change is stored, or both readings agree
 * and nothing happens.
 */
#include "ipc/option_snapshot.hpp"

#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service/audio_service.hpp"
#include "server/network_hooks.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/rendezvous_server.hpp"

namespace corvane::ipc {

using rendezvous_mediator::restart_rendezvous_mediator;
using server::audio_service::request_audio_restart;
using server::audio_service::set_voice_call_input_device;
using server::reset_tls_fallback_cache;

OptionSnapshot snapshot_restart_options() {
  using vyx_common::config2_option;
  OptionSnapshot s;
  s.stop_service = config2_option("stop-service");
  s.rendezvous_servers = vyx_common::rendezvous_server_list();
  s.audio_input = config2_option("audio-input");
  s.voice_call_input = config2_option("voice-call-input");
  s.allow_websocket = config2_option(vyx_common::kAllowWebsocket);
  s.disable_udp = config2_option("disable-udp");
  s.allow_insecure_tls_fallback = config2_option("allow-insecure-tls-fallback");
  s.api_server = config2_option("api-server");
  return s;
}

void restart_on_option_change(OptionSnapshot old) {
  using vyx_common::config2_option;
  bool restart = false;
  // A changed fallback setting resets the TLS cache before the restart further down, so the
  // mediator does not come back up with the old cache. The other comparisons are skipped then, as
  // one restart covers them all.
  if (config2_option("allow-insecure-tls-fallback") != old.allow_insecure_tls_fallback) {
    reset_tls_fallback_cache();
    restart = true;
  } else {
    restart = config2_option("stop-service") != old.stop_service ||
              vyx_common::rendezvous_server_list() != old.rendezvous_servers ||
              config2_option(vyx_common::kAllowWebsocket) != old.allow_websocket ||
              config2_option("disable-udp") != old.disable_udp || config2_option("api-server") != old.api_server;
  }
  if (restart) restart_rendezvous_mediator();
  if (config2_option("audio-input") != old.audio_input) request_audio_restart();
  // Kept in a local because it is compared first and then moved into the setter.
  std::string voice = config2_option("voice-call-input");
  if (voice != old.voice_call_input) set_voice_call_input_device(std::move(voice), true);
}

}  // namespace corvane::ipc
