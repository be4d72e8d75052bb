// The socket directory of an IPC channel and the files in it: securing the
// directory, removing stale entries through its descriptor, and the pid file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyx_common/io_error.hpp"
#include "vyx_common/unique_fd.hpp"

namespace corvane::ipc::fs {

// The path without its last component; nullopt for a path with no parent.
std::optional<std::string> parent_of_path(std::string_view path);

// Opens a directory without following a symbolic link in its last component
// (no O_DIRECTORY: a regular file opens and is judged by fstat). errno on
// failure.
std::expected<vyx_common::UniqueFd, int> open_dir_nofollow(const std::string& dir);

// The secured parent directory of a channel's socket, kept open: every later
// step of the set-up works relative to it.
struct SecuredDir {
  vyx_common::UniqueFd fd;
  // The owner or the mode had to be corrected: another user may have
  // controlled it, so nothing found inside is trusted.
  bool corrected = false;
};

// Creates (when missing) and secures the parent directory of a channel's
// socket, then checks that the path still names the directory secured.
std::expected<SecuredDir, vyx_common::IoError> secure_ipc_parent_dir(const std::string& dir, std::string_view postfix);

// Removes one entry of the directory open as `dirfd`, never following a link;
// a directory goes with everything in it.
std::expected<void, vyx_common::IoError> remove_stale_entry_by_fd(int dirfd, std::string_view parent,
                                                                  std::string_view name);

// The recorded pid of an earlier server: an unsigned decimal number other
// than 0 read from the first 64 bytes of a regular file.
std::optional<uint32_t> parse_pid_text(std::string_view bytes);
std::optional<uint32_t> read_pid_file_hint(int dirfd, const std::string& entry);
// Both processes exist and have the same process name.
bool same_process_name(pid_t a, pid_t b);

// Writes the pid file `entry` of the directory open as `dirfd`; `pid_path`
// names it in messages.
std::expected<void, vyx_common::IoError> write_pid_file(int dirfd, const std::string& entry, const std::string& pid_path);

// Removes the socket and pid entries of a directory that had to be corrected.
std::expected<void, vyx_common::IoError> scrub_ipc_parent_dir(int dirfd, const std::string& dir,
                                                              const std::string& socket_entry,
                                                              const std::string& pid_entry);

// The process's file-creation mask for one scope, so that a socket gets its
// mode as bind creates it (no later mode change through a name).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Checks that `entry` of the directory is a socket with `mode`, correcting
// the mode without following a link.
std::expected<void, vyx_common::IoError> ensure_socket_file_mode(int dirfd, const std::string& entry, mode_t mode);

}  // namespace corvane::ipc::fs
