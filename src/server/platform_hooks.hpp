// Puts the real privacy-mode and held-key functions into the process hooks
// the handler calls. Called once at start-up, before the IPC server runs.
#pragma once

namespace corvane::server {

void install_platform_hooks();

}  // namespace corvane::server
