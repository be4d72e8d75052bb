#include "vyx_common/private_dirs.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_common/paths.hpp"
#include "vyx_common/platform.hpp"

namespace vyx_common::detail {

namespace {

// The folders on the way are opened only to be looked in and checked:
// O_PATH needs no read right on them (a user's walk may pass a folder it
// may only search, such as a 0711 /home); the last one is opened again for
// reading when the walk ends.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kReadDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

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

// One component still to walk; `create` when a missing one may be made.
struct Step {
  std::string name;
  bool create;
};

// Appends the components of `text` ("" and "." dropped) to `out`.
void split_into(std::string_view text, bool create, std::deque<Step>& out) {
  while (!text.empty()) {
    const size_t slash = text.find('/');
    const std::string_view name = text.substr(0, slash);
    if (!name.empty() && name != ".") out.push_back({std::string(name), create});
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
}

// The number of leading components of `dir` that spell `home`, compared
// name by name ("" and "." skipped); none when `dir` does not lie below it.
std::optional<size_t> home_part(const std::string& home, const std::string& dir) {
  if (home.starts_with('/') != dir.starts_with('/')) return std::nullopt;
  std::deque<Step> h, d;
  split_into(home, false, h);
  split_into(dir, false, d);
  if (h.size() > d.size()) return std::nullopt;
  for (size_t i = 0; i < h.size(); ++i)
    if (h[i].name != d[i].name) return std::nullopt;
  return h.size();
}

// The walk itself: a stack of open directories, "/" at the bottom and the
// one reached so far on top, each checked by trusted_dir when it was
// pushed. Nothing is looked up by a path of more than one component, so a
// name swapped on the way after it was passed is never used.
class Walk {
 public:
  bool start() {
    UniqueFd root(::open("/", kDirFlags));
    if (!root || !trusted_dir(root.get())) return false;
    dirs_.push_back(std::move(root));
    return true;
  }

  // Walks `todo`, front first; a followed link puts its target's names in
  // front of the rest.
  bool run(std::deque<Step> todo) {
    while (!todo.empty()) {
      Step step = std::move(todo.front());
      todo.pop_front();
      // Back to the directory this walk came from, never a lookup of "..":
      // that would lead to a parent the walk has not checked (a directory
      // moved meanwhile, or the far side of a followed link).
      if (step.name == "..") {
        if (dirs_.size() > 1) dirs_.pop_back();
        continue;
      }
      if (!enter(step, todo)) return false;
    }
    return true;
  }

  // The directory reached, open for reading; "." of the descriptor is the
  // same directory whatever has been renamed meanwhile.
  UniqueFd take() const {
    int fd;
    do {
      fd = ::openat(top(), ".", kReadDirFlags);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
  }

 private:
  // The kernel's own bound on links in one lookup (MAXSYMLINKS): a home
  // that resolves for every other program resolves here too, and a loop of
  // root's links ends.
  static constexpr int kMaxLinks = 40;

  int top() const { return dirs_.back().get(); }

  int open_nofollow(const std::string& name, int flags = kDirFlags) const {
    int fd;
    do {
      fd = ::openat(top(), name.c_str(), flags | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  bool push(int fd) {
    UniqueFd next(fd);
    if (!next || !trusted_dir(next.get())) return false;
    dirs_.push_back(std::move(next));
    return true;
  }

  bool enter(const Step& step, std::deque<Step>& todo) {
    int fd = open_nofollow(step.name);
    if (fd >= 0) return push(fd);
    if (errno == ELOOP || errno == ENOTDIR) return follow(step, todo);
    if (errno != ENOENT || !step.create) return false;
    if (::mkdirat(top(), step.name.c_str(), 0700) != 0) {
      if (errno != EEXIST) return false;
      // Made by someone else meanwhile: walked, and so checked, as found.
      todo.push_front({step.name, false});
      return true;
    }
    UniqueFd made(open_nofollow(step.name, kReadDirFlags));
    // The umask may have narrowed the mode given to mkdir.
    if (!made || ::fchmod(made.get(), 0700) != 0) return false;
    return push(made.release());
  }

  // `step` is no directory: a link is followed when root or the effective
  // user owns it, its target walked name by name like the rest (an
  // absolute one from "/" again, a relative one from the directory that
  // holds the link), and never made where it is missing.
  bool follow(const Step& step, std::deque<Step>& todo) {
    const int saved = errno;
    struct stat st {};
    if (::fstatat(top(), step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      errno = saved;
      return false;
    }
    if (!trusted_owner(st.st_uid) || ++links_ > kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(top(), step.name.c_str(), buf, sizeof buf);
    if (n < 0) return false;
    if (static_cast<size_t>(n) == sizeof buf) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string_view target(buf, static_cast<size_t>(n));
    if (target.empty()) {
      errno = ENOENT;
      return false;
    }
    std::deque<Step> names;
    split_into(target, false, names);
    todo.insert(todo.begin(), names.begin(), names.end());
    if (target.starts_with('/')) dirs_.resize(1);
    return true;
  }

  std::vector<UniqueFd> dirs_;
  int links_ = 0;
};

}  // namespace

bool private_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (!trusted_owner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

UniqueFd open_private_dir(const std::filesystem::path& dir, bool create) {
  std::string text = dir.native();
  // The home directory is walked as found, never made; only what lies
  // below it may be.
  size_t fixed = 0;
  if (auto home = home_dir())
    if (auto n = home_part(*home, text)) fixed = *n;
  if (!text.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') return UniqueFd();
    text = std::string(cwd) + "/" + text;
    std::deque<Step> base;
    split_into(cwd, false, base);
    fixed += base.size();
  }
  std::deque<Step> todo;
  split_into(text, create, todo);
  for (size_t i = 0; i < fixed && i < todo.size(); ++i) todo[i].create = false;
  Walk walk;
  if (!walk.start() || !walk.run(std::move(todo))) return UniqueFd();
  return walk.take();
}

}  // namespace vyx_common::detail
