// The audio service's hooks: its restart flag and the voice-call input
// device. The audio service itself is not part of this program.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace corvane::server::audio_service {

std::atomic<bool>& audio_restart_requested();

// Stores the device (overwrite false keeps a device already set) and asks
// the audio service to restart when the slot changed.
void set_voice_call_input_device(std::optional<std::string> device, bool overwrite);
std::optional<std::string> get_voice_call_input_device();

// Logs the restart line and raises the flag.
void request_audio_restart();

}  // namespace corvane::server::audio_service
