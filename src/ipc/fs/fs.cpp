#include "ipc/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <vector>

#include "common/text.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/utf8.hpp"

namespace corvane::ipc::fs {

using vyx_common::error_kind_of_errno;
using vyx_common::ErrorKind;
using vyx_common::IoError;
using common::trim_unicode_whitespace;
using vyx_common::UniqueFd;
using vyx_common::is_protected_postfix;

namespace {

constexpr const char* kTarget = "libcorvane::ipc::ipc_fs";

mode_t dir_mode_for(std::string_view postfix) { return is_protected_postfix(postfix) ? 0711 : 0700; }

std::string err_text(int code) { return IoError::os(code).text(); }

IoError with_kind_of(int code, std::string message) {
  return IoError::custom(error_kind_of_errno(code), std::move(message));
}

// Directories of a tree being removed that are held open at once; a
// subdirectory met deeper is first moved up to the top of the tree, so a
// deep tree costs neither descriptors nor stack.
constexpr size_t kMaxRemovalDepth = 32;
// Entries one removal takes apart at most. Directories are taken from their
// owner before they are listed, but one that owner still holds open below
// can keep growing; past this many the removal gives up ("Directory not
// empty") and the next start goes on from what is left.
constexpr size_t kMaxRemovedEntries = 1'000'000;

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// Opens the directory `name` of `parentfd` without following a link, on the
// device of the tree only, and makes it root's alone (for another effective
// user: its own alone), so that nobody adds entries to it or moves entries
// out of it while it is emptied. 0 or errno.
int open_locked_dir(int parentfd, const char* name, dev_t dev, DirStream& out) {
  int fd = ::openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (st.st_dev != dev) return EXDEV;
  const uid_t euid = ::geteuid();
  if (euid == 0 && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0) return errno;
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) return errno;
  owned.release();
  out = DirStream(d, ::closedir);
  return 0;
}

// Removes the directory `name` of `dirfd` with everything in it, through
// descriptors only and never following a link. 0 or errno.
int remove_dir_tree(int dirfd, const char* name, dev_t dev) {
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0) return 0;
  if (errno != ENOTEMPTY && errno != EEXIST) return errno;
  struct Level {
    DirStream dir;
    std::string name;
    bool progress = false;  // this listing removed or moved an entry
  };
  std::vector<Level> stack;
  stack.push_back({DirStream(nullptr, ::closedir), name});
  if (int e = open_locked_dir(dirfd, name, dev, stack.back().dir)) return e;
  size_t removed = 0;
  unsigned moved = 0;
  while (!stack.empty()) {
    const int fd = ::dirfd(stack.back().dir.get());
    const int parentfd = stack.size() == 1 ? dirfd : ::dirfd(stack[stack.size() - 2].dir.get());
    errno = 0;
    const dirent* e = ::readdir(stack.back().dir.get());
    if (!e) {
      if (errno != 0) return errno;
      Level& cur = stack.back();
      if (::unlinkat(parentfd, cur.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        stack.pop_back();
        if (!stack.empty()) stack.back().progress = true;
        continue;
      }
      if (errno != ENOTEMPTY && errno != EEXIST) return errno;
      // Entries moved up into it, or ones the listing skipped while entries
      // went: list again, unless a whole listing achieved nothing.
      if (!cur.progress) return ENOTEMPTY;
      cur.progress = false;
      ::rewinddir(cur.dir.get());
      continue;
    }
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (++removed > kMaxRemovedEntries) return ENOTEMPTY;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (!S_ISDIR(st.st_mode) || ::unlinkat(fd, e->d_name, AT_REMOVEDIR) == 0) {
      if (!S_ISDIR(st.st_mode) && ::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) return errno;
      stack.back().progress = true;
      continue;
    }
    if (errno != ENOTEMPTY && errno != EEXIST) return errno;
    if (stack.size() < kMaxRemovalDepth) {
      Level child{DirStream(nullptr, ::closedir), std::string(entry)};
      if (int err = open_locked_dir(fd, e->d_name, dev, child.dir)) return err;
      stack.push_back(std::move(child));
      continue;
    }
    const int top = ::dirfd(stack.front().dir.get());
    for (;;) {
      const std::string up = ".stale-" + std::to_string(moved++);
      if (::renameat2(fd, e->d_name, top, up.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST) return errno;
    }
    stack.back().progress = true;
  }
  return 0;
}

}  // namespace

std::optional<std::string> parent_of_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::expected<UniqueFd, int> open_dir_nofollow(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

namespace {

// Anyone may put an entry in the sticky /tmp, and one at the directory's
// path (a link, a file, a FIFO, a socket) would keep every start from
// securing it. Whatever is there and is no directory is removed, from the
// parent's descriptor without following a link and never as a directory, so
// that the directory is made afresh; a directory there is secured as it is.
void remove_non_directory_at(const std::string& dir, std::string_view postfix) {
  auto parent = parent_of_path(dir);
  if (!parent) return;
  std::string_view name = dir;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string entry(name);
  UniqueFd pfd(::open(parent->empty() ? "." : parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!pfd || ::fstatat(pfd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
  if (::unlinkat(pfd.get(), entry.c_str(), 0) != 0) {
    int e = errno;
    if (e != ENOENT)
      LOG_WARN(kTarget, "Failed to remove non-directory at ipc parent dir path: postfix={}, parent={}, err={}",
               postfix, dir, err_text(e));
    return;
  }
  LOG_WARN(kTarget, "Removed non-directory at ipc parent dir path: postfix={}, parent={}, owner_uid={}", postfix,
           dir, st.st_uid);
}

}  // namespace

std::expected<SecuredDir, IoError> secure_ipc_parent_dir(const std::string& dir, std::string_view postfix) {
  const bool protect = is_protected_postfix(postfix);
  const mode_t want = dir_mode_for(postfix);
  bool corrected = false;
  bool owner_changed = false;

  remove_non_directory_at(dir, postfix);
  auto opened = open_dir_nofollow(dir);
  if (!opened && opened.error() == ENOENT) {
    if (::mkdir(dir.c_str(), want) != 0 && errno != EEXIST) {
      int e = errno;
      return std::unexpected(with_kind_of(e, fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}",
                                                         postfix, dir, err_text(e))));
    }
    opened = open_dir_nofollow(dir);
  }
  if (!opened) {
    int e = opened.error();
    return std::unexpected(with_kind_of(
        e, fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}", postfix, dir,
                       err_text(e))));
  }
  UniqueFd fd = std::move(*opened);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    int e = errno;
    return std::unexpected(with_kind_of(
        e, fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, dir, err_text(e))));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(IoError::custom(ErrorKind::PermissionDenied,
                                           fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, dir)));

  const uid_t euid = ::geteuid();
  uid_t owner = st.st_uid;
  if (euid == 0 && owner != 0 && protect) {
    // The group goes to root too: the other user's group must keep nothing.
    int rc = ::fchown(fd.get(), 0, 0);
    if (rc != 0) {
      int e = errno;
      LOG_WARN(kTarget, "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}", dir,
               postfix, euid, rc, IoError::os(e).debug());
    } else {
      owner_changed = true;
      struct stat again {};
      if (::fstat(fd.get(), &again) == 0) {
        owner = again.st_uid;
        st = again;
        corrected = true;
      }
    }
  }
  if (owner != euid)
    return std::unexpected(
        IoError::custom(ErrorKind::PermissionDenied, fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}",
                                                                 postfix, euid, owner, dir)));

  if ((st.st_mode & 07777) != want) {
    if (::fchmod(fd.get(), want) != 0) {
      int e = errno;
      return std::unexpected(with_kind_of(
          e, fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}", postfix, dir, err_text(e))));
    }
    corrected = true;
  }

  // The path may have been swapped for another directory between the open
  // and the owner change, and then this one was secured in vain. Once the
  // directory is ours nobody else can rename it in a sticky parent, so a
  // path that names it now keeps naming it: except for one rename that
  // checked the old owner and is still under way. Renaming the path onto
  // itself changes nothing but waits for the parent's rename lock, so that
  // rename has landed before the path is looked at.
  if (owner_changed && ::rename(dir.c_str(), dir.c_str()) != 0) {
    int e = errno;
    return std::unexpected(with_kind_of(
        e, fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, dir, err_text(e))));
  }
  struct stat at_path {};
  if (::lstat(dir.c_str(), &at_path) != 0 || at_path.st_dev != st.st_dev || at_path.st_ino != st.st_ino)
    return std::unexpected(IoError::custom(
        ErrorKind::PermissionDenied,
        fmt::format("ipc parent dir was replaced while being secured: postfix={}, parent={}", postfix, dir)));
  return SecuredDir{std::move(fd), corrected};
}

std::expected<void, IoError> remove_stale_entry_by_fd(int dirfd, std::string_view parent, std::string_view name) {
  if (name.find('/') != std::string_view::npos)
    return std::unexpected(IoError::custom(
        ErrorKind::InvalidInput,
        fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}", parent, name)));
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::custom(
        ErrorKind::InvalidInput, fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", parent, name,
                                             "file name contained an unexpected NUL byte")));
  std::string entry(name);
  struct stat st {};
  if (::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    if (e == ENOENT) return {};
    return std::unexpected(with_kind_of(
        e, fmt::format("failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}", parent,
                       name, err_text(e))));
  }
  int e = 0;
  if (S_ISDIR(st.st_mode))
    e = remove_dir_tree(dirfd, entry.c_str(), st.st_dev);
  else if (::unlinkat(dirfd, entry.c_str(), 0) != 0)
    e = errno;
  if (e != 0 && e != ENOENT)
    return std::unexpected(with_kind_of(
        e, fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}", parent,
                       name, err_text(e))));
  return {};
}

std::optional<uint32_t> parse_pid_text(std::string_view bytes) {
  std::string text = vyx_common::utf8_lossy(bytes);
  std::string_view t = trim_unicode_whitespace(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || ptr != t.data() + t.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<uint32_t> read_pid_file_hint(int dirfd, const std::string& entry) {
  UniqueFd fd(::openat(dirfd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return parse_pid_text(std::string_view(buf, static_cast<size_t>(n)));
}

namespace {

std::optional<std::string> process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  if (!in) return std::nullopt;
  std::string name;
  std::getline(in, name);
  if (in.bad()) return std::nullopt;
  return name;
}

}  // namespace

bool same_process_name(pid_t a, pid_t b) {
  auto na = process_name(a);
  auto nb = process_name(b);
  return na && nb && *na == *nb;
}

std::expected<void, IoError> write_pid_file(int dirfd, const std::string& entry, const std::string& path) {
  if (path.find('\0') != std::string::npos || entry.find('\0') != std::string::npos)
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput,
                                           fmt::format("invalid pid file path '{}': {}", path,
                                                       "file name contained an unexpected NUL byte")));
  UniqueFd fd(::openat(dirfd, entry.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    int e = errno;
    return std::unexpected(
        with_kind_of(e, fmt::format("failed to open pid file with no-follow '{}': {}", path, err_text(e))));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    int e = errno;
    return std::unexpected(with_kind_of(e, fmt::format("failed to stat pid file '{}': {}", path, err_text(e))));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::other(fmt::format("pid file path is not a regular file: '{}'", path)));
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid)
    return std::unexpected(IoError::other(
        fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid, st.st_uid, path)));
  if (::fchmod(fd.get(), 0600) != 0) {
    int e = errno;
    return std::unexpected(with_kind_of(e, fmt::format("failed to chmod pid file '{}': {}", path, err_text(e))));
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    int e = errno;
    return std::unexpected(with_kind_of(e, fmt::format("failed to truncate pid file '{}': {}", path, err_text(e))));
  }
  std::string text = std::to_string(::getpid());
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      int e = errno;
      return std::unexpected(with_kind_of(e, fmt::format("failed to write pid file '{}': {}", path, err_text(e))));
    }
    if (n == 0)
      return std::unexpected(IoError::custom(
          ErrorKind::WriteZero, fmt::format("failed to write pid file '{}': write returned 0 bytes", path)));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, IoError> scrub_ipc_parent_dir(int dirfd, const std::string& dir, const std::string& socket_entry,
                                                  const std::string& pid_entry) {
  if (auto r = remove_stale_entry_by_fd(dirfd, dir, socket_entry); !r) return r;
  return remove_stale_entry_by_fd(dirfd, dir, pid_entry);
}

std::expected<void, IoError> ensure_socket_file_mode(int dirfd, const std::string& entry, mode_t mode) {
  struct stat st {};
  if (::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoError::os_last());
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(IoError::os(ENOTSOCK));
  if ((st.st_mode & 07777) == mode) return {};
  while (::fchmodat(dirfd, entry.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(IoError::os_last());
  }
  return {};
}

}  // namespace corvane::ipc::fs
