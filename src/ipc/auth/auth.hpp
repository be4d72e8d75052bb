// Peer authorisation of the protected IPC channels: the peer must run as root
// or as the console owner, and must run the service's own executable (or, on
// "_service", a sibling executable of the same installation).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/rate_limit.hpp"
#include "vyx_common/io_error.hpp"
#include "vyx_common/unique_fd.hpp"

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

// The file the running executable is, captured once at start: its identity
// (device and inode of the file /proc/self/exe refers to, whatever its path
// text), the kernel's path text for log lines, and a descriptor of the
// directory it was started from for the sibling rule. The error is the
// message of the failing step.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
struct CurrentExecutable {
  std::string path;
  FileIdentity id;
  // The directory and the file name in it; no descriptor when the path no
  // longer named this file at start (replaced or deleted meanwhile).
  vyx_common::UniqueFd dir;
  std::string name;
};
void capture_current_executable();
const std::expected<CurrentExecutable, std::string>& current_executable();
// Tests pretend to be another executable: the file at `path` (links
// followed), started from the directory `path` names.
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
// Path texts only: the executable rule compares the identities of the files
// the processes run instead.
bool is_same_executable(const std::string& a, const std::string& b);

}  // namespace corvane::ipc::auth
