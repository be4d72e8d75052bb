/*
 * Splits the channel's socket path into directory and entry, then checks and changes the directory
 * through one descriptor, so a path swapped in between cannot redirect the removal.
 */
#include "ipc/fs/own_socket.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/fs/fs.hpp"
#include "vyx_common/paths.hpp"

namespace corvane::ipc::fs {

using vyx_common::ErrorKind;
using vyx_common::IoError;

std::expected<void, IoError> remove_own_ipc_socket(std::string_view postfix) {
  const std::string path = vyx_common::ipc_socket_path(postfix);
  auto dir = parent_of_path(path);
  if (!dir) return std::unexpected(IoError::other("socket path without a directory: " + path));
  auto fd = open_dir_nofollow(*dir);
  if (!fd) return std::unexpected(IoError::os(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::os_last());
  // The type is tested too, because the open also accepts a regular file.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(IoError::custom(ErrorKind::PermissionDenied, "ipc directory not owned by us: " + *dir));
  // The + 1 skips the slash: with "/a/b/ipc" the directory "/a/b" has size 4, and substr(5) gives
  // "ipc".
  return remove_stale_entry_by_fd(fd->get(), *dir, path.substr(dir->size() + 1));
}

}  // namespace corvane::ipc::fs
