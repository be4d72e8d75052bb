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
  // This start's directory inside it for entries moved out of the way, made
  // when first needed, and how many it holds.
  vyx_common::UniqueFd removal;
  unsigned moved = 0;
};

// Creates (when missing) and secures the parent directory of a channel's
// socket, then checks that the path still names the directory secured. A
// missing directory, whatever no directory stands at its path, and another
// user's directory seen swapped while it was secured are replaced by one
// made and secured under a random name beside it and moved into place in
// one step; what it displaced is taken out of the way.
std::expected<SecuredDir, vyx_common::IoError> secure_ipc_parent_dir(const std::string& dir, std::string_view postfix);

// The name prefix of the directories, root's alone, inside a socket directory
// that hold entries moved out of the way until they are removed.
inline constexpr std::string_view kRemovalPrefix = ".removing-";

// Takes entry `name` of the directory open as `from_dirfd` out of the way at
// once, never following a link: a non-directory is removed, a directory of
// any size is moved into this start's removal directory inside `dir`.
// `parent` names `from_dirfd` in messages.
std::expected<void, vyx_common::IoError> clear_entry_by_fd(SecuredDir& dir, int from_dirfd, std::string_view parent,
                                                           std::string_view name);

// Removes what this start or an earlier one moved out of the way in the
// directory open as `dirfd`, each entry within the bounds of a stale entry's
// removal; what is left stays for the next start. The first failure.
std::expected<void, vyx_common::IoError> remove_moved_entries(int dirfd, std::string_view dir);
// The same on a detached thread with a descriptor of its own, so that
// neither the start nor the accept loop waits for it; failures are logged.
void remove_moved_entries_in_background(int dirfd, std::string dir);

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

// Takes the socket and pid entries of a directory that had to be corrected
// out of the way.
std::expected<void, vyx_common::IoError> scrub_ipc_parent_dir(SecuredDir& dir, const std::string& dir_path,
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
