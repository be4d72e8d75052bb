#include "server/audio_service/audio_service.hpp"

#include <mutex>

#include "vyx_common/log.hpp"

namespace corvane::server::audio_service {

namespace {

struct DeviceSlot {
  std::mutex mu;
  std::optional<std::string> device;
};

DeviceSlot& slot() {
  static auto* s = new DeviceSlot;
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
  if (!overwrite) {
    std::lock_guard lk(s.mu);
    if (s.device) return;
  }
  {
    std::lock_guard lk(s.mu);
    if (s.device == device) return;
  }
  {
    std::lock_guard lk(s.mu);
    s.device = std::move(device);
  }
  request_audio_restart();
}

std::optional<std::string> get_voice_call_input_device() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  return s.device;
}

}  // namespace corvane::server::audio_service
