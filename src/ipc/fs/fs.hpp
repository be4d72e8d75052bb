// The socket directory of an IPC channel and the files in it: securing the
// directory, removing stale entries through its descriptor, and the pid file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace corvane {

// "_service" and every postfix beginning "_uinput_".
bool is_protected_postfix(std::string_view postfix);

// The path without its last component; nullopt for a path with no parent.
std::optional<std::string> parent_of_path(std::string_view path);

// Opens a directory without following a symbolic link in its last component
// (no O_DIRECTORY: a regular file opens and is judged by fstat). errno on
// failure.
std::expected<UniqueFd, int> open_dir_nofollow(const std::string& dir);

// Creates (when missing) and secures the parent directory of a channel's
// socket. Returns whether the owner or the mode had to be corrected.
std::expected<bool, IoError> secure_ipc_parent_dir(const std::string& dir, std::string_view postfix);

// Removes one entry of the directory open as `dirfd`, never following a link.
std::expected<void, IoError> remove_stale_entry_by_fd(int dirfd, std::string_view parent, std::string_view name);

// The recorded pid of an earlier server: an unsigned decimal number other
// than 0 read from the first 64 bytes of a regular file.
std::optional<uint32_t> parse_pid_text(std::string_view bytes);
std::optional<uint32_t> read_pid_file_hint(const std::string& pid_path);
// Both processes exist and have the same process name.
bool same_process_name(pid_t a, pid_t b);

std::expected<void, IoError> write_pid_file(const std::string& pid_path);

// Step of the listener set-up: removes a stale socket entry of a dead server.
std::expected<void, IoError> remove_stale_socket(std::string_view postfix, const std::string& dir,
                                                 const std::string& entry);
// Removes the socket and pid entries of a directory that had to be corrected.
std::expected<void, IoError> scrub_ipc_parent_dir(std::string_view postfix, const std::string& dir,
                                                  const std::string& socket_entry, const std::string& pid_entry);
// Sets a socket file's mode by name relative to its directory (fchmod on a
// socket descriptor does not change the file).
std::expected<void, IoError> set_socket_file_mode(const std::string& dir, const std::string& entry, mode_t mode);

}  // namespace corvane
