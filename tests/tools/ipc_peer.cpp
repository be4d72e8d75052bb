// A stand-in client process for the end-to-end tests. It connects to the
// socket named on its command line each time its controller asks (a byte on
// descriptor 3) and hands the connected descriptor back over descriptor 3.
// The server judges this process (its uid and executable), so the test can
// run it from any path and as any user while doing the talking itself. It
// exits when descriptor 3 is closed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kControl = 3;

bool send_result(int32_t err, int fd) {
  char cbuf[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&err, sizeof err};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return ::sendmsg(kControl, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof err);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) return 2;
  std::strcpy(addr.sun_path, argv[1]);
  for (;;) {
    char cmd;
    ssize_t n = ::read(kControl, &cmd, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int32_t err = 0;
    if (fd < 0) {
      err = errno;
    } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
    bool sent = send_result(err, fd);
    if (fd >= 0) ::close(fd);
    if (!sent) return 1;
  }
}
