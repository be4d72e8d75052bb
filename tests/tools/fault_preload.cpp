// Preloaded into the service (LD_PRELOAD) by tests that need a system call
// to fail the way it does on a starved machine. VYX_FAULT names the fault:
//   epoll_create        every epoll instance fails to be made (EMFILE)
//   register_listener   adding a listening socket to epoll fails (ENOSPC)
//   register_accepted   adding the first accepted connection to epoll fails (ENOSPC)
//   accept_after_first  every accept after the first fails (EPROTO)
//   slow_fsync          every fsync and fdatasync waits VYX_FAULT_DELAY_MS
//                       milliseconds (1500 when unset or not a number) before
//                       it is made, as on a slow disk; the call then succeeds
//                       or fails as it would
// Without VYX_FAULT every call goes straight through.
#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum class Fault { None, EpollCreate, RegisterListener, RegisterAccepted, AcceptAfterFirst, SlowFsync };

Fault fault() {
  static const Fault f = [] {
    const char* v = std::getenv("VYX_FAULT");
    if (v == nullptr) return Fault::None;
    if (std::strcmp(v, "epoll_create") == 0) return Fault::EpollCreate;
    if (std::strcmp(v, "register_listener") == 0) return Fault::RegisterListener;
    if (std::strcmp(v, "register_accepted") == 0) return Fault::RegisterAccepted;
    if (std::strcmp(v, "accept_after_first") == 0) return Fault::AcceptAfterFirst;
    if (std::strcmp(v, "slow_fsync") == 0) return Fault::SlowFsync;
    return Fault::None;
  }();
  return f;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The pause of slow_fsync; errno is kept, as the call that follows may set it.
void fsync_pause() {
  static const long ms = [] {
    const char* v = std::getenv("VYX_FAULT_DELAY_MS");
    char* end = nullptr;
    long n = v ? std::strtol(v, &end, 10) : -1;
    return v && *v != '\0' && *end == '\0' && n >= 0 ? n : 1500L;
  }();
  const int saved = errno;
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

std::atomic<int> first_accepted{-1};
std::atomic<bool> accepted_failed{false};
std::atomic<int> accepts{0};

bool is_listening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

}  // namespace

extern "C" {

int epoll_create(int size) {
  if (fault() == Fault::EpollCreate) {
    errno = EMFILE;
    return -1;
  }
  static auto real = next<int (*)(int)>("epoll_create");
  return real(size);
}

int epoll_create1(int flags) {
  if (fault() == Fault::EpollCreate) {
    errno = EMFILE;
    return -1;
  }
  static auto real = next<int (*)(int)>("epoll_create1");
  return real(flags);
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  if (op == EPOLL_CTL_ADD) {
    const bool fail = (fault() == Fault::RegisterListener && is_listening(fd)) ||
                      (fault() == Fault::RegisterAccepted && fd == first_accepted.load() &&
                       !accepted_failed.exchange(true));
    if (fail) {
      errno = ENOSPC;
      return -1;
    }
  }
  static auto real = next<int (*)(int, int, int, struct epoll_event*)>("epoll_ctl");
  return real(epfd, op, fd, event);
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  if (fault() == Fault::AcceptAfterFirst && accepts.load() > 0) {
    errno = EPROTO;
    return -1;
  }
  static auto real = next<int (*)(int, struct sockaddr*, socklen_t*, int)>("accept4");
  int r = real(fd, addr, len, flags);
  if (r >= 0) {
    ++accepts;
    int none = -1;
    if (fault() == Fault::RegisterAccepted) first_accepted.compare_exchange_strong(none, r);
  }
  return r;
}

int fsync(int fd) {
  if (fault() == Fault::SlowFsync) fsync_pause();
  static auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

int fdatasync(int fd) {
  if (fault() == Fault::SlowFsync) fsync_pause();
  static auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

}  // extern "C"
