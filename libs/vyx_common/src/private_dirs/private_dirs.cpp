#include "vyx_common/private_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vyx_common::detail {

namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

}  // namespace

bool create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty() || is_dir(dir)) return true;
  if (errno != ENOENT) return false;
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !create_private_dirs(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST && is_dir(dir);
  // The umask may have narrowed the mode given to mkdir.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int rc = ::fchmod(fd, 0700);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return rc == 0;
}

}  // namespace vyx_common::detail
