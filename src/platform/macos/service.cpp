/*
 * Logs the active user's name, then hands the thread to the IPC server and logs the error it ends
 * with.
 */
#include "platform/macos/service.hpp"

#include "ipc/server.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_common/utf8.hpp"

namespace corvane::platform::macos {

using vyx_common::IoError;
using ipc::start_ipc_server;

namespace {
constexpr const char* kTarget = "libcorvane::platform::macos";
}

std::string get_active_username() {
  auto name = vyx_common::platform::hooks().user_name();
  if (!name || name->empty() || !vyx_common::valid_utf8(*name)) return "Unknown";
  // Trailing NUL bytes are cut off, so "ab" followed by two of them becomes "ab".
  std::string out = std::move(*name);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

void run_ipc_service() {
  // Testing the level first saves the user lookup when info messages are off.
  if (vyx_common::log::target(kTarget).should_log(spdlog::level::info))
    LOG_INFO(kTarget, "Username: {}", get_active_username());
  IoError err = start_ipc_server(std::string(vyx_common::kServicePostfix));
  LOG_ERROR(kTarget, "Failed to start ipc_service: {}", err.text());
}

}  // namespace corvane::platform::macos
