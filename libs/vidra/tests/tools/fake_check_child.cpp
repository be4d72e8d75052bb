// Stands in for the service executable started as the codec check child.
// Its behaviour comes from the environment it inherits:
//   FAKE_CHILD_FD_REPORT  a file to write the open descriptors to, one a line
//   FAKE_CHILD_SLEEP_MS   how long to run before exiting (-1: until killed)
//   FAKE_CHILD_EXIT       the exit status (default 0)
//   FAKE_CHILD_UID        a user to switch to first (exits with 97 when it cannot)
// and it appends its argument list to FAKE_CHILD_ARGS_REPORT when set.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (const char* args = std::getenv("FAKE_CHILD_ARGS_REPORT")) {
    if (FILE* f = std::fopen(args, "a")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fclose(f);
    }
  }
  if (const char* report = std::getenv("FAKE_CHILD_FD_REPORT")) {
    std::string fds;
    if (DIR* d = opendir("/proc/self/fd")) {
      int own = dirfd(d);
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        fds += name + "\n";
      }
      closedir(d);
    }
    if (FILE* f = std::fopen(report, "w")) {
      std::fputs(fds.c_str(), f);
      std::fclose(f);
    }
  }
  if (const char* uid = std::getenv("FAKE_CHILD_UID")) {
    const auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
    if (setgid(id) != 0 || setuid(id) != 0) return 97;
  }
  long sleep_ms = 0;
  if (const char* s = std::getenv("FAKE_CHILD_SLEEP_MS")) sleep_ms = std::strtol(s, nullptr, 10);
  if (sleep_ms < 0) {
    for (;;) pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  const char* code = std::getenv("FAKE_CHILD_EXIT");
  return code ? std::atoi(code) : 0;
}
