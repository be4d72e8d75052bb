// What another user runs in a loop to keep a directory from being made at a
// path in a sticky directory: it puts its entry back as fast as it can, or
// keeps renaming fresh ones onto the path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace corvane::test {

enum class Replant { Symlink, File, Fifo, RenamedDirectory, RenamedSymlink };
inline constexpr Replant kReplants[] = {Replant::Symlink, Replant::File, Replant::Fifo, Replant::RenamedDirectory,
                                        Replant::RenamedSymlink};

inline const char* replant_name(Replant r) {
  switch (r) {
    case Replant::Symlink: return "symbolic link re-created";
    case Replant::File: return "file re-created";
    case Replant::Fifo: return "FIFO re-created";
    case Replant::RenamedDirectory: return "fresh directories renamed onto the path";
    case Replant::RenamedSymlink: return "fresh links renamed onto the path";
  }
  return "?";
}

// Runs in the other user's forked child until it is killed. Links point at
// `target`; `spare` is a name of the loop's own beside the path.
[[noreturn]] inline void replant_forever(Replant r, const std::string& path, const std::string& target,
                                         const std::string& spare) {
  ::umask(0);
  for (;;) {
    switch (r) {
      case Replant::Symlink: (void)::symlink(target.c_str(), path.c_str()); break;
      case Replant::File: {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
        break;
      }
      case Replant::Fifo: (void)::mkfifo(path.c_str(), 0666); break;
      case Replant::RenamedDirectory:
        if (::mkdir(spare.c_str(), 0777) == 0 || errno == EEXIST) (void)::rename(spare.c_str(), path.c_str());
        break;
      case Replant::RenamedSymlink:
        if (::symlink(target.c_str(), spare.c_str()) == 0 || errno == EEXIST)
          (void)::rename(spare.c_str(), path.c_str());
        break;
    }
  }
}

}  // namespace corvane::test
