// Process start: standard descriptors and signals, before anything else runs.
#include "common/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace corvane::common {

void prepare_process() {
  // A service started with a closed standard descriptor would otherwise hand
  // that number to the first file or socket it opens.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

bool is_hwcodec_check_child(int argc, char** argv) {
  return argc > 1 && argv[1] && std::string_view(argv[1]) == kCheckHwcodecArgument;
}

}  // namespace corvane::common
