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
#include <optional>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/random_text.hpp"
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

// Attempts at putting the directory in place. One fails only when another
// process changed the entry at the path within the few system calls of that
// attempt, so a loop of another user would have to win that race this many
// times in a row; together the attempts take well under a millisecond.
constexpr int kMaxPlaceAttempts = 64;
// Characters of a random entry name: 16 of 32 kinds, 80 bits.
constexpr size_t kRandomNameLength = 16;
// Fresh random names tried when one is taken.
constexpr int kMaxNameAttempts = 8;
// Looks at an entry to be taken out of the way while its owner keeps
// swapping it between a directory and something else.
constexpr int kMaxTakeAttempts = 4;

std::string random_entry(std::string_view prefix) {
  return std::string(prefix) + vyx_common::random_text(kRandomNameLength, vyx_common::kSaltAlphabet);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The last component of a path, without trailing slashes.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Makes a directory under a random name in the directory open as `parentfd`
// and opens it, with its mode (and, for root on a protected channel, root's
// group) set before it is moved to a name anyone expects. errno on failure.
std::expected<UniqueFd, int> make_random_dir(int parentfd, std::string_view prefix, mode_t mode, bool root_group,
                                             std::string& name) {
  for (int i = 0; i < kMaxNameAttempts; ++i) {
    name = random_entry(prefix);
    if (::mkdirat(parentfd, name.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    UniqueFd fd(::openat(parentfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int e = 0;
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
      e = errno;
    else if (st.st_uid != ::geteuid())
      e = EPERM;
    else if (root_group && st.st_gid != 0 && ::fchown(fd.get(), 0, 0) != 0)
      e = errno;
    else if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0)
      e = errno;
    if (e == 0) return fd;
    if (fd && ::fstatat(parentfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      struct stat mine {};
      if (::fstat(fd.get(), &mine) == 0 && same_file(st, mine)) ::unlinkat(parentfd, name.c_str(), AT_REMOVEDIR);
    }
    return std::unexpected(e);
  }
  return std::unexpected(EEXIST);
}

// The removal directory of this start, made on first use: 0700 and the
// process's own, so that nobody else reaches what is moved into it even
// though the socket directory itself may be traversed.
std::expected<int, int> removal_dir(SecuredDir& dir) {
  if (!dir.removal) {
    std::string name;
    auto made = make_random_dir(dir.fd.get(), kRemovalPrefix, 0700, false, name);
    if (!made) return std::unexpected(made.error());
    dir.removal = std::move(*made);
  }
  return dir.removal.get();
}

enum class Taken { Nothing, Removed, Moved };

// Takes entry `name` of `from_dirfd` out of the way; `seen` is what it was.
std::expected<Taken, int> take_entry(SecuredDir& dir, int from_dirfd, const std::string& name, struct stat& seen) {
  for (int i = 0; i < kMaxTakeAttempts; ++i) {
    if (::fstatat(from_dirfd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? std::expected<Taken, int>(Taken::Nothing) : std::unexpected(errno);
    if (!S_ISDIR(seen.st_mode)) {
      if (::unlinkat(from_dirfd, name.c_str(), 0) == 0) return Taken::Removed;
      if (errno == ENOENT) return Taken::Nothing;
      if (errno == EISDIR) continue;
      return std::unexpected(errno);
    }
    auto into = removal_dir(dir);
    if (!into) return std::unexpected(into.error());
    const std::string as = std::to_string(dir.moved++);
    if (::renameat2(from_dirfd, name.c_str(), *into, as.c_str(), RENAME_NOREPLACE) == 0) return Taken::Moved;
    if (errno == ENOENT) return Taken::Nothing;
    if (errno == EEXIST) continue;
    return std::unexpected(errno);
  }
  return std::unexpected(EAGAIN);
}

// Secures the directory standing at the path as it is. With `raced` given,
// a change of the entry under way sets it (with an error) instead of being
// judged, so that the caller looks again.
std::expected<SecuredDir, IoError> secure_standing_dir(int parentfd, const std::string& entry, const std::string& dir,
                                                       std::string_view postfix, bool* raced) {
  const bool protect = is_protected_postfix(postfix);
  const mode_t want = dir_mode_for(postfix);
  bool corrected = false;
  bool owner_changed = false;
  auto race = [&](IoError err) {
    if (raced) *raced = true;
    return std::unexpected(std::move(err));
  };

  UniqueFd fd(::openat(parentfd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    IoError err = with_kind_of(e, fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                                              postfix, dir, err_text(e)));
    // Gone, or a link or socket now: what stands there is looked at again.
    if (e == ENOENT || e == ELOOP || e == ENXIO) return race(std::move(err));
    return std::unexpected(std::move(err));
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    int e = errno;
    return std::unexpected(with_kind_of(
        e, fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, dir, err_text(e))));
  }
  if (!S_ISDIR(st.st_mode)) {
    IoError err = IoError::custom(ErrorKind::PermissionDenied,
                                  fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, dir));
    return race(std::move(err));
  }
  const struct stat found = st;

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
  if (owner_changed && ::renameat(parentfd, entry.c_str(), parentfd, entry.c_str()) != 0) {
    int e = errno;
    return std::unexpected(with_kind_of(
        e, fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, dir, err_text(e))));
  }
  struct stat at_path {};
  if (::fstatat(parentfd, entry.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(at_path, st)) {
    // Secured in vain, wherever it went: it is given back as it was, so
    // that no name of the other user's choosing keeps a root directory.
    if (owner_changed) {
      (void)::fchown(fd.get(), found.st_uid, found.st_gid);
      (void)::fchmod(fd.get(), found.st_mode & 07777);
    }
    return race(IoError::custom(
        ErrorKind::PermissionDenied,
        fmt::format("ipc parent dir was replaced while being secured: postfix={}, parent={}", postfix, dir)));
  }
  SecuredDir secured;
  secured.fd = std::move(fd);
  secured.corrected = corrected;
  return secured;
}

// What stood at the directory's path until the exchange, now at the random
// name: a non-directory is removed, a directory moved out of the way.
void take_displaced(SecuredDir& secured, int parentfd, const std::string& name, const std::string& dir,
                    std::string_view postfix) {
  struct stat seen {};
  auto taken = take_entry(secured, parentfd, name, seen);
  if (!taken) {
    LOG_WARN(kTarget, "Failed to remove non-directory at ipc parent dir path: postfix={}, parent={}, err={}", postfix,
             dir, err_text(taken.error()));
    return;
  }
  if (*taken == Taken::Removed)
    LOG_WARN(kTarget, "Removed non-directory at ipc parent dir path: postfix={}, parent={}, owner_uid={}", postfix,
             dir, seen.st_uid);
  else if (*taken == Taken::Moved)
    LOG_WARN(kTarget, "Moved directory at ipc parent dir path out of the way: postfix={}, parent={}, owner_uid={}",
             postfix, dir, seen.st_uid);
}

}  // namespace

// Anyone may put an entry in the sticky /tmp, and may keep putting one back
// as fast as it is removed. So the directory is never made at its path:
// made and secured under a random name beside it, it is moved there in one
// step, exchanged with whatever stands there or moved where nothing stands.
// Root's entry then, nobody else can remove or rename it.
std::expected<SecuredDir, IoError> secure_ipc_parent_dir(const std::string& dir, std::string_view postfix) {
  const mode_t want = dir_mode_for(postfix);
  const auto parent = parent_of_path(dir);
  const std::string entry = last_component(dir);
  if (!parent || entry.empty() || entry == "." || entry == "..")
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput,
                                           fmt::format("invalid ipc parent dir: postfix={}, parent={}", postfix, dir)));
  auto mkdir_error = [&](int e) {
    return std::unexpected(with_kind_of(
        e, fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}", postfix, dir, err_text(e))));
  };
  auto move_error = [&](int e) {
    return std::unexpected(with_kind_of(
        e, fmt::format("failed to move ipc parent dir into place: postfix={}, parent={}, err={}", postfix, dir,
                       err_text(e))));
  };
  UniqueFd parentfd(::open(parent->empty() ? "." : parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentfd) return mkdir_error(errno);
  const int pfd = parentfd.get();

  // The directory made for this start, while it is at its random name.
  struct Fresh {
    std::string name;
    UniqueFd fd;
    struct stat st {};
  };
  std::optional<Fresh> fresh;
  auto finish = [&](std::expected<SecuredDir, IoError> result) {
    struct stat st {};
    if (fresh && ::fstatat(pfd, fresh->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, fresh->st))
      ::unlinkat(pfd, fresh->name.c_str(), AT_REMOVEDIR);
    return result;
  };

  // Another user's directory is secured as it stands until it is seen to
  // be swapped while that is under way; from then on it is exchanged like
  // anything else, so that a loop of swaps cannot win every attempt.
  bool swapped = false;
  for (int attempt = 0; attempt < kMaxPlaceAttempts; ++attempt) {
    struct stat st {};
    const bool present = ::fstatat(pfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) {
      int e = errno;
      return finish(std::unexpected(with_kind_of(
          e, fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}", postfix, dir,
                         err_text(e)))));
    }
    if (present && S_ISDIR(st.st_mode) && !(swapped && st.st_uid != ::geteuid())) {
      bool raced = false;
      auto secured = secure_standing_dir(pfd, entry, dir, postfix, &raced);
      if (!raced) return finish(std::move(secured));
      swapped = true;
      continue;
    }

    if (!fresh) {
      Fresh made;
      auto fd = make_random_dir(pfd, entry + ".new-", want, ::geteuid() == 0 && is_protected_postfix(postfix),
                                made.name);
      if (!fd) return mkdir_error(fd.error());
      made.fd = std::move(*fd);
      if (::fstat(made.fd.get(), &made.st) != 0) {
        int e = errno;
        ::unlinkat(pfd, made.name.c_str(), AT_REMOVEDIR);
        return mkdir_error(e);
      }
      fresh = std::move(made);
    }
    if (::renameat2(pfd, fresh->name.c_str(), pfd, entry.c_str(), present ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0) {
      int e = errno;
      // Gone, or there now: looked at again.
      if (e == (present ? ENOENT : EEXIST)) continue;
      // Another user's entry that this process may not move (no root in a
      // sticky parent): judged as it stands.
      if (present && (e == EPERM || e == EACCES)) return finish(secure_standing_dir(pfd, entry, dir, postfix, nullptr));
      return finish(move_error(e));
    }
    Fresh placed = std::move(*fresh);
    fresh.reset();
    if (present) {
      // What the exchange displaced may have become a directory after the
      // look. One of this process's own user (another start of it) goes
      // back and is secured as it stands; another user's is taken away.
      struct stat displaced {};
      if (::fstatat(pfd, placed.name.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(displaced.st_mode) &&
          displaced.st_uid == ::geteuid()) {
        if (::renameat2(pfd, placed.name.c_str(), pfd, entry.c_str(), RENAME_EXCHANGE) != 0) return move_error(errno);
        fresh = std::move(placed);
        continue;
      }
    }
    struct stat at_path {};
    if (::fstatat(pfd, entry.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(at_path, placed.st))
      return std::unexpected(IoError::custom(
          ErrorKind::PermissionDenied,
          fmt::format("ipc parent dir was replaced while being secured: postfix={}, parent={}", postfix, dir)));
    SecuredDir secured;
    secured.fd = std::move(placed.fd);
    if (present) take_displaced(secured, pfd, placed.name, dir, postfix);
    return secured;
  }
  return finish(std::unexpected(IoError::custom(
      ErrorKind::PermissionDenied,
      fmt::format("ipc parent dir kept changing while being made: postfix={}, parent={}", postfix, dir))));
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

std::expected<void, IoError> clear_entry_by_fd(SecuredDir& dir, int from_dirfd, std::string_view parent,
                                               std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::custom(
        ErrorKind::InvalidInput, fmt::format("invalid ipc parent entry name: parent={}, entry={}", parent, name)));
  struct stat seen {};
  auto taken = take_entry(dir, from_dirfd, std::string(name), seen);
  if (!taken)
    return std::unexpected(with_kind_of(
        taken.error(), fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
                                   parent, name, err_text(taken.error()))));
  return {};
}

std::expected<void, IoError> remove_moved_entries(int dirfd, std::string_view dir) {
  // A listing of its own: the caller's descriptor keeps its offset.
  int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(IoError::os_last());
  DirStream listing(::fdopendir(own), ::closedir);
  if (!listing) {
    int e = errno;
    ::close(own);
    return std::unexpected(IoError::os(e));
  }
  std::expected<void, IoError> result;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(listing.get());
    if (!e) {
      if (errno != 0 && result) result = std::unexpected(IoError::os_last());
      break;
    }
    const std::string_view name = e->d_name;
    if (!name.starts_with(kRemovalPrefix)) continue;
    // Each removal directory goes whole; a planted entry of that name goes too.
    if (auto removed = remove_stale_entry_by_fd(dirfd, dir, name); !removed) {
      LOG_WARN(kTarget, "Failed to remove entries moved out of the way: parent={}, entry={}, err={}", dir, name,
               removed.error().text());
      if (result) result = std::unexpected(std::move(removed.error()));
    }
  }
  return result;
}

void remove_moved_entries_in_background(int dirfd, std::string dir) {
  UniqueFd own(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!own) {
    LOG_WARN(kTarget, "Failed to start removing entries moved out of the way: parent={}, err={}", dir,
             err_text(errno));
    return;
  }
  try {
    std::thread([fd = std::move(own), dir] { (void)remove_moved_entries(fd.get(), dir); }).detach();
  } catch (const std::exception& e) {
    // Left for the next start.
    LOG_WARN(kTarget, "Failed to start removing entries moved out of the way: parent={}, err={}", dir, e.what());
  }
}

std::expected<void, IoError> scrub_ipc_parent_dir(SecuredDir& dir, const std::string& dir_path,
                                                  const std::string& socket_entry, const std::string& pid_entry) {
  if (auto r = clear_entry_by_fd(dir, dir.fd.get(), dir_path, socket_entry); !r) return r;
  return clear_entry_by_fd(dir, dir.fd.get(), dir_path, pid_entry);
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
