#include "ipc/auth/auth.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/optional_fmt.hpp"
#include "common/text.hpp"
#include "vyx_common/escaped_text.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/process_global.hpp"
#include "vyx_common/utf8.hpp"

namespace corvane::ipc::auth {

using common::ascii_iequals;
using vyx_common::IoError;
using common::LogRateLimiter;
using common::optional_text;
using common::suppressed_suffix;
using vyx_common::UniqueFd;
using vyx_common::escape_text;

namespace {

constexpr const char* kTarget = "libcorvane::ipc::ipc_auth";

struct AuthState {
  std::shared_mutex mu;
  std::string console_path = "/dev/console";
  bool exe_captured = false;
  std::expected<CurrentExecutable, std::string> exe = std::unexpected(std::string());
};

AuthState& state() {
  static vyx_common::NoDestructor<AuthState> s;
  return *s;
}

FileIdentity identity_of(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino}; }

// The directory part and the file name of a path text; false when there is
// no plain file name.
bool split_path(std::string_view path, std::string& dir, std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return false;
  name = std::string(path.substr(slash + 1));
  if (name == "." || name == "..") return false;
  dir = slash == 0 ? "/" : std::string(path.substr(0, slash));
  return true;
}

// `target` is opened (links followed) for the identity; `text` is the path
// it was started from. The directory is kept only when its entry `name`
// still is that very file.
std::expected<CurrentExecutable, std::string> identify_executable(const std::string& target, const std::string& text) {
  UniqueFd fd(::open(target.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return std::unexpected("Failed to resolve current executable path: " + IoError::os_last().text());
  CurrentExecutable out;
  out.path = vyx_common::utf8_lossy(text);
  out.id = identity_of(st);
  std::string dir, name;
  if (split_path(text, dir, name)) {
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat entry {};
    if (dfd && ::fstatat(dfd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(entry) == out.id) {
      out.dir = std::move(dfd);
      out.name = std::move(name);
    }
  }
  return out;
}

std::expected<CurrentExecutable, std::string> resolve_current_executable() {
  std::vector<char> buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 1) return std::unexpected("Failed to resolve current executable path: " + IoError::os_last().text());
  return identify_executable("/proc/self/exe", std::string(buf.data(), static_cast<size_t>(n)));
}

// True when `peer` is a file of the service's directory that the executable
// rule admits: the file now installed under the service's own name (an
// in-place upgrade must not lock out the peers started from it) or, with
// `siblings`, any file there named like the application or "service" while
// the service itself is named so. Entries are looked up through the
// directory's descriptor without following a link.
bool is_admitted_entry(const CurrentExecutable& current, FileIdentity peer, bool siblings, std::string_view app_name) {
  if (!current.dir) return false;
  auto matches = [&](const char* name) {
    struct stat st {};
    return ::fstatat(current.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           identity_of(st) == peer;
  };
  if (matches(current.name.c_str())) return true;
  auto named_like_us = [&](std::string_view name) {
    std::string text = vyx_common::utf8_lossy(name);
    return ascii_iequals(text, app_name) || ascii_iequals(text, "service");
  };
  if (!siblings || !named_like_us(current.name)) return false;
  // The names as written first; the listing finds them in any case.
  if (matches(std::string(app_name).c_str()) || matches("service")) return true;
  // A descriptor of its own, so that the listing starts at the beginning.
  int listing = ::openat(current.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listing), ::closedir);
  if (!d) {
    ::close(listing);
    return false;
  }
  while (const dirent* e = ::readdir(d.get())) {
    if (named_like_us(e->d_name) && matches(e->d_name)) return true;
  }
  return false;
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

const std::expected<CurrentExecutable, std::string>& current_executable() {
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
  std::expected<CurrentExecutable, std::string> exe = std::unexpected(path ? std::string() : path.error());
  if (path) exe = identify_executable(*path, *path);
  auto& s = state();
  std::unique_lock lk(s.mu);
  s.exe = std::move(exe);
  s.exe_captured = true;
}

LogRateLimiter& rejection_log_limiter() {
  static auto* limiter = new LogRateLimiter(common::kLogRateWindow);
  return *limiter;
}

LogRateLimiter& executable_rejection_log_limiter() {
  static auto* limiter = new LogRateLimiter(common::kLogRateWindow);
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

// What the peer runs is judged by the identity of the file /proc/<pid>/exe
// refers to, never by its path text: that text may hold bytes no file name
// can be matched by, end in " (deleted)", or name a file of another mount
// namespace. The pid is the one of the connecting process as the socket
// recorded it; a process that exits and whose pid is reused by a process of
// the service's executable before this check is not told apart (a race left
// open).
std::expected<void, std::string> check_peer_executable(std::optional<pid_t> pid, std::string_view postfix,
                                                       std::string_view app_name) {
  if (!pid) return std::unexpected(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
  const std::string link = "/proc/" + std::to_string(*pid) + "/exe";
  std::vector<char> buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  struct stat st {};
  if (n < 1 || ::stat(link.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Failed to query peer process path from pid {}", *pid));
  // The text only for the reader of the log line.
  const std::string peer_path =
      vyx_common::utf8_lossy(std::string_view(buf.data(), std::min<size_t>(static_cast<size_t>(n), buf.size())));
  const auto& current = current_executable();
  if (!current) return std::unexpected(current.error());
  const FileIdentity peer = identity_of(st);
  if (peer == current->id) return {};
  if (S_ISREG(st.st_mode) && is_admitted_entry(*current, peer, postfix == vyx_common::kServicePostfix, app_name))
    return {};
  return std::unexpected(fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                                     postfix, *pid, escape_text(peer_path), escape_text(current->path)));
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
