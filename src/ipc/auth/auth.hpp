// Peer authorisation of the protected IPC channels: the peer must run as root
// or as the console owner, and must run the service's own executable (or, on
// "_service", a sibling executable of the same installation).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/rate_limit.hpp"

namespace corvane::ipc::auth {

struct PeerCredentials {
  std::optional<uid_t> uid;
  std::optional<pid_t> pid;  // absent when the system reports 0 or less
};

PeerCredentials peer_credentials(int socket_fd);
std::optional<pid_t> peer_pid(int socket_fd);
std::optional<uid_t> peer_uid(int socket_fd);

// The file whose owner counts as the logged-in user; "/dev/console" unless a
// deployment or a test sets another.
void set_console_owner_path(std::string path);
std::string console_owner_path();
std::optional<uid_t> console_owner_uid();

// The canonical path of the running executable, captured once so that an
// in-place upgrade of the binary cannot lock every peer out. The error is the
// message of the failing step.
void capture_current_executable();
const std::expected<std::string, std::string>& current_executable();
// Tests pretend to be another executable.
void set_current_executable_for_tests(std::expected<std::string, std::string> path);

// The limiters of the rejection lines of the user rule and of the
// executable rule.
common::LogRateLimiter& rejection_log_limiter();
common::LogRateLimiter& executable_rejection_log_limiter();

// Root, or the console owner. Writes the rate-limited rejection line.
bool check_peer_user(int socket_fd, std::string_view postfix);
// The executable rule; `app_name` is the application name of the sibling rule.
std::expected<void, std::string> check_peer_executable(std::optional<pid_t> pid, std::string_view postfix,
                                                       std::string_view app_name);
// Both checks with their log lines; true when the peer may be served.
bool authorize_peer(int socket_fd, std::string_view postfix, std::string_view app_name);

// Same path component by component, or the same file (device and inode).
bool is_same_executable(const std::string& a, const std::string& b);

}  // namespace corvane::ipc::auth
