/*
 * Keeps the voice-call input device in a guarded slot, with an atomic restart flag that is raised
 * when the slot's content changes.
 */
#include "server/audio_service/audio_service.hpp"

#include <mutex>

#include "vyx_common/log.hpp"
#include "vyx_common/process_global.hpp"

namespace corvane::server::audio_service {

namespace {

using DeviceSlot = vyx_common::Guarded<std::optional<std::string>>;

DeviceSlot& slot() {
  static vyx_common::NoDestructor<DeviceSlot> s;
  return *s;
}

}  // namespace

std::atomic<bool>& audio_restart_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

void request_audio_restart() {
  LOG_INFO("libcorvane::server::audio_service", "restart the audio service, freezing now...");
  if (!audio_restart_requested().load()) audio_restart_requested().exchange(true, std::memory_order_seq_cst);
}

void set_voice_call_input_device(std::optional<std::string> device, bool overwrite) {
  auto& s = slot();
  // With "a" stored, "b" without `overwrite` stops here, and "a" with it stops at the next check.
  // An empty `device` with `overwrite` clears the slot and counts as a change.
  if (!overwrite && s.read([](const auto& current) { return current.has_value(); })) return;
  if (s.read([&](const auto& current) { return current == device; })) return;
  s.with([&](auto& current) { current = std::move(device); });
  // Comes after the store, so whoever reacts to the flag reads the new device.
  request_audio_restart();
}

std::optional<std::string> get_voice_call_input_device() {
  return slot().snapshot();
}

}  // namespace corvane::server::audio_service
