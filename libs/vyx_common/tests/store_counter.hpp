// Counts the stores of one settings file: every atomic store renames a
// temporary file onto the target, which inotify reports as IN_MOVED_TO.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace vyx_test {

class StoreCounter {
 public:
  explicit StoreCounter(const std::filesystem::path& file) : name_(file.filename().string()) {
    std::filesystem::create_directories(file.parent_path());
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO);
  }
  ~StoreCounter() { close(fd_); }
  StoreCounter(const StoreCounter&) = delete;
  StoreCounter& operator=(const StoreCounter&) = delete;

  // Stores since the last call.
  int take() {
    int n = 0;
    alignas(inotify_event) char buf[8192];
    while (true) {
      ssize_t got = read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && name_ == ev->name) ++n;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace vyx_test
