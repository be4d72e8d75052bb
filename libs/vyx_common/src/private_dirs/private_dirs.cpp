#include "vyx_common/private_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vyx_common/paths.hpp"
#include "vyx_common/platform.hpp"

namespace vyx_common::detail {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool trusted_owner(uid_t uid) { return uid == 0 || uid == platform::hooks().effective_uid(); }

// A directory we may keep our files in: ours (or root's), and nobody
// else's to change.
bool trusted_dir(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!trusted_owner(st.st_uid) || (shared && !(st.st_uid == 0 && (st.st_mode & S_ISVTX)))) {
    errno = EPERM;
    return false;
  }
  return true;
}

// The names that lead from `anchor` to `dir`; false when `dir` does not lie
// below it. ".." is refused (EPERM): it would climb out of the walk.
bool names_below(const std::filesystem::path& anchor, const std::filesystem::path& dir,
                 std::vector<std::string>& names) {
  auto skip = [](const std::filesystem::path& p) { return p.empty() || p == "."; };
  auto d = dir.begin();
  for (const auto& a : anchor) {
    if (skip(a)) continue;  // a trailing separator, "./"
    while (d != dir.end() && skip(*d)) ++d;
    if (d == dir.end() || a != *d) return false;
    ++d;
  }
  names.clear();
  for (; d != dir.end(); ++d) {
    if (skip(*d)) continue;
    if (*d == "..") {
      errno = EPERM;
      return false;
    }
    names.push_back(d->native());
  }
  return true;
}

// Opens `name` in `parent`, a directory: a link only when its owner is
// trusted.
int open_component(int parent, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  const int saved = errno;
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    errno = saved;
    return -1;
  }
  if (!trusted_owner(st.st_uid)) {
    errno = ELOOP;
    return -1;
  }
  do {
    fd = ::openat(parent, name.c_str(), kDirFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

UniqueFd open_private_dir(const std::filesystem::path& dir, bool create) {
  std::filesystem::path anchor;
  std::vector<std::string> names;
  if (auto home = home_dir(); home && names_below(*home, dir, names)) {
    anchor = *home;
  } else {
    anchor = dir.is_absolute() ? dir.root_path() : std::filesystem::path(".");
    if (!names_below(anchor.relative_path(), dir.relative_path(), names)) return UniqueFd();
  }
  UniqueFd at(::open(anchor.c_str(), kDirFlags));
  if (!at || !trusted_dir(at.get())) return UniqueFd();
  for (const auto& name : names) {
    UniqueFd next(open_component(at.get(), name));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(at.get(), name.c_str(), 0700) == 0) {
        next.reset(::openat(at.get(), name.c_str(), kDirFlags | O_NOFOLLOW));
        // The umask may have narrowed the mode given to mkdir.
        if (next && ::fchmod(next.get(), 0700) != 0) return UniqueFd();
      } else if (errno == EEXIST) {
        next.reset(open_component(at.get(), name));  // made by someone else meanwhile: checked below
      }
    }
    if (!next || !trusted_dir(next.get())) return UniqueFd();
    at = std::move(next);
  }
  return at;
}

}  // namespace vyx_common::detail
