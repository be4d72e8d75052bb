#include "ipc/auth/auth.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/optional_fmt.hpp"
#include "common/text.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/utf8.hpp"

namespace corvane::ipc::auth {

using common::ascii_iequals;
using common::escape_for_log;
using common::IoError;
using common::LogRateLimiter;
using common::optional_text;
using common::suppressed_suffix;

namespace {

constexpr const char* kTarget = "libcorvane::ipc::ipc_auth";

struct AuthState {
  std::shared_mutex mu;
  std::string console_path = "/dev/console";
  bool exe_captured = false;
  std::expected<std::string, std::string> exe = std::unexpected(std::string());
};

AuthState& state() {
  static auto* s = new AuthState;
  return *s;
}

std::expected<std::string, std::string> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(IoError::os_last().text());
  std::string out = vyx_common::utf8_lossy(resolved);
  std::free(resolved);
  return out;
}

std::expected<std::string, std::string> resolve_current_executable() {
  std::vector<char> buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 1) return std::unexpected("Failed to resolve current executable path: " + IoError::os_last().text());
  std::string path = vyx_common::utf8_lossy(std::string_view(buf.data(), static_cast<size_t>(n)));
  auto canon = canonicalize(path);
  if (!canon)
    return std::unexpected("Failed to canonicalize current executable path '" + path + "': " + canon.error());
  return canon;
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    // "." is dropped except as the first component of a relative path.
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Parent directory and plain file name of a canonical path.
bool split_file_name(const std::string& path, std::string& parent, std::string& name) {
  auto comps = components(path);
  if (comps.size() < 2) return false;
  std::string_view last = comps.back();
  if (last == "." || last == ".." || last == "/") return false;
  name = std::string(last);
  size_t slash = path.rfind('/');
  parent = slash == 0 ? "/" : path.substr(0, slash);
  return true;
}

}  // namespace

PeerCredentials peer_credentials(int socket_fd) {
  PeerCredentials out;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    out.uid = cred.uid;
    if (cred.pid > 0) out.pid = cred.pid;
  }
  return out;
}

std::optional<pid_t> peer_pid(int socket_fd) { return peer_credentials(socket_fd).pid; }
std::optional<uid_t> peer_uid(int socket_fd) { return peer_credentials(socket_fd).uid; }

void set_console_owner_path(std::string path) {
  std::unique_lock lk(state().mu);
  state().console_path = std::move(path);
}

std::string console_owner_path() {
  std::shared_lock lk(state().mu);
  return state().console_path;
}

std::optional<uid_t> console_owner_uid() {
  struct stat st {};
  if (::stat(console_owner_path().c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

void capture_current_executable() {
  auto& s = state();
  std::unique_lock lk(s.mu);
  if (s.exe_captured) return;
  s.exe = resolve_current_executable();
  s.exe_captured = true;
}

const std::expected<std::string, std::string>& current_executable() {
  auto& s = state();
  {
    std::shared_lock lk(s.mu);
    if (s.exe_captured) return s.exe;
  }
  capture_current_executable();
  std::shared_lock lk(s.mu);
  return s.exe;
}

void set_current_executable_for_tests(std::expected<std::string, std::string> path) {
  auto& s = state();
  std::unique_lock lk(s.mu);
  s.exe = std::move(path);
  s.exe_captured = true;
}

LogRateLimiter& rejection_log_limiter() {
  static auto* limiter = new LogRateLimiter(std::chrono::seconds(5));
  return *limiter;
}

LogRateLimiter& executable_rejection_log_limiter() {
  static auto* limiter = new LogRateLimiter(std::chrono::seconds(5));
  return *limiter;
}

bool check_peer_user(int socket_fd, std::string_view postfix) {
  std::optional<uid_t> uid = peer_uid(socket_fd);
  std::optional<uid_t> active = console_owner_uid();
  uid_t expected = (uid == 0u || !active) ? 0 : *active;
  if (uid && *uid == expected) return true;
  if (auto n = rejection_log_limiter().admit()) {
    LOG_WARN(kTarget,
             "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, peer_uid={}, "
             "active_uid={}{}",
             postfix, optional_text(uid), optional_text(active), suppressed_suffix(*n));
  }
  return false;
}

bool is_same_executable(const std::string& a, const std::string& b) {
  if (components(a) == components(b)) return true;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::expected<void, std::string> check_peer_executable(std::optional<pid_t> pid, std::string_view postfix,
                                                       std::string_view app_name) {
  if (!pid) return std::unexpected(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
  std::vector<char> buf(4096, '\0');
  std::string link = "/proc/" + std::to_string(*pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 1) return std::unexpected(fmt::format("Failed to query peer process path from pid {}", *pid));
  std::string peer_path = vyx_common::utf8_lossy(std::string_view(buf.data(), std::min<size_t>(static_cast<size_t>(n), 4096)));
  auto peer = canonicalize(peer_path);
  if (!peer)
    return std::unexpected(
        fmt::format("Failed to canonicalize peer executable path '{}': {}", escape_for_log(peer_path), peer.error()));
  const auto& current = current_executable();
  if (!current) return std::unexpected(current.error());
  if (is_same_executable(*peer, *current)) return {};
  if (postfix == vyx_common::kServicePostfix) {
    std::string peer_dir, peer_name, cur_dir, cur_name;
    auto named_like_us = [&](std::string_view name) {
      return ascii_iequals(name, app_name) || ascii_iequals(name, "service");
    };
    if (split_file_name(*peer, peer_dir, peer_name) && split_file_name(*current, cur_dir, cur_name) &&
        is_same_executable(peer_dir, cur_dir) && named_like_us(peer_name) && named_like_us(cur_name))
      return {};
  }
  return std::unexpected(fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                                     postfix, *pid, escape_for_log(*peer), escape_for_log(*current)));
}

bool authorize_peer(int socket_fd, std::string_view postfix, std::string_view app_name) {
  std::optional<pid_t> pid = peer_pid(socket_fd);
  if (!check_peer_user(socket_fd, postfix)) return false;
  auto exe = check_peer_executable(pid, postfix, app_name);
  if (!exe) {
    if (auto n = executable_rejection_log_limiter().admit()) {
      LOG_WARN(kTarget,
               "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
               "postfix={}, peer_pid={}, err={}{}",
               postfix, optional_text(pid), exe.error(), suppressed_suffix(*n));
    }
    return false;
  }
  return true;
}

}  // namespace corvane::ipc::auth
