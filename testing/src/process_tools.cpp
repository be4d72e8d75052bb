/*
 * Implements the process and socket tools on plain Linux calls. Child keeps a pid until reap() has
 * stored its status; wait_for() polls reap(), and both the destructor and move assignment kill a
 * child that still runs. Most timed calls turn their deadline into a fixed end on the steady
 * clock, so retries and interruptions do not extend it. RawSocket owns its descriptor and tries
 * each transfer first, polling only when the kernel reports EAGAIN.
 */
#include "vyx_test/process_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

extern char** environ;

namespace corvane::test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point end) {
  // Clamping at 0 matters because poll() takes a negative timeout as no limit.
  auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until `end`; false on timeout.
bool poll_until(int fd, short events, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remaining_ms(end));
    // An error or hang-up also makes poll() return a positive count, so true means only that the
    // caller should try its call again and learn the outcome there.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool wait_until(const std::function<bool()>& done, milliseconds deadline, milliseconds interval) {
  auto end = Clock::now() + deadline;
  for (;;) {
    // The condition is tested before the clock, so even a deadline of zero checks it once.
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(interval);
  }
}

Child Child::fork(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // This value stays in place when the body throws, so the child still reaches _exit and never
    // returns into the parent's code.
    int rc = 126;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  // When fork() fails, the pid is -1: running() is false and wait_for() gives nullopt.
  return Child(pid);
}

Child Child::adopt(pid_t pid) { return Child(pid); }

// The source is left with pid -1, so its destructor does not kill the child that has moved here.
Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (running()) kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (running()) kill_and_reap();
}

// True means there is nothing left to wait for. Once `status_` is set the pid is not waited for
// again, as the kernel may give the number to another process.
bool Child::reap(bool block) {
  if (pid_ <= 0 || status_) return true;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = exit_code_of(status);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // not our child (any more): nothing to wait for
      // An adopted pid that is not a child of this process ends up here, and its wait_for()
      // reports -1.
      status_ = -1;
      return true;
    }
    return false;
  }
}

std::optional<int> Child::wait_for(milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  // Whether the wait ended in time shows in `status_`, which is still empty if the child runs on.
  wait_until([&] { return reap(false); }, deadline, milliseconds(2));
  return status_;
}

void Child::kill_and_reap(int sig) {
  // An ended child that has been reaped is not signalled, since its pid may belong to another
  // process by now.
  if (!running()) return;
  ::kill(pid_, sig);
  // SIGKILL cannot be caught or ignored, so a blocking wait follows at once. A child sent another
  // signal gets five seconds to end before SIGKILL follows.
  if (sig == SIGKILL) {
    reap(true);
  } else if (!wait_for(milliseconds(5000))) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

bool drop_privileges(uid_t uid) {
  gid_t gid = static_cast<gid_t>(uid);
  // The order matters: changing groups and gid needs the privilege that setuid() gives up. The
  // chain stops at the first failing step, and the gid gets the same number as the uid.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
}

Child fork_as_user(const std::function<int()>& body, uid_t uid) {
  return Child::fork([&]() -> int {
    if (!drop_privileges(uid)) return 125;
    return body();
  });
}

namespace {

// Runs ip of iproute2 with the arguments and waits for it; true when it
// exits with 0.
bool run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/sbin/ip");
  std::vector<char*> argv;
  // The pointers refer to the strings inside `args`, so `args` must not change from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> run_in_own_network(const std::vector<std::string>& lo_ipv6,
                                                           const std::function<std::string()>& body,
                                                           milliseconds deadline) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of the `ip` processes the child spawns, so they do not hold its
  // write end open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  // Exit status 0: the text is the body's; 1: it names the failed step.
  Child child = Child::fork([&]() -> int {
    ::close(fds[0]);
    std::string failed;
    if (::unshare(CLONE_NEWNET) != 0) {
      failed = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    } else if (!run_ip({"link", "set", "lo", "up"})) {
      failed = "ip link set lo up";
    } else {
      for (const auto& a : lo_ipv6) {
        if (!run_ip({"-6", "addr", "add", a + "/128", "dev", "lo", "nodad"})) {
          failed = "ip -6 addr add " + a;
          break;
        }
      }
    }
    // Status 2 means the text could not be written in full, whichever text it was. An exception
    // from the body gives 126 through Child::fork.
    if (!failed.empty()) return write_all(fds[1], failed) ? 1 : 2;
    return write_all(fds[1], body()) ? 0 : 2;
  });
  ::close(fds[1]);
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::string text;
  // The pipe is drained before the child is waited for; a child with more text than the pipe can
  // hold would otherwise block in write() and not exit. The loop ends at end of file, on an error
  // or at the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
  // The time left may be negative here; zero still gives one check for a child that has just
  // ended.
  auto status = child.wait_for(std::max(left, milliseconds(0)));
  // On this return the destructor of `child` kills and reaps it.
  if (!status) return std::unexpected("the child still ran at the deadline; its text so far: " + text);
  if (*status == 0) return text;
  if (*status == 1) return std::unexpected("network namespace set-up failed: " + text);
  return std::unexpected("the child ended with " + std::to_string(*status) + "; its text: " + text);
}

std::vector<int> run_forked(int n, const std::function<int(int)>& body, milliseconds deadline) {
  std::vector<Child> children;
  children.reserve(static_cast<size_t>(n));
  // Capturing `i` by reference works because each child gets its own copy of memory at the fork,
  // with `i` as it was then.
  for (int i = 0; i < n; ++i) children.push_back(Child::fork([&] { return body(i); }));
  auto end = Clock::now() + deadline;
  std::vector<int> codes;
  codes.reserve(children.size());
  for (auto& child : children) {
    // The children share one end time. With a deadline of 1000 ms, a first child that takes 600 ms
    // leaves 400 ms for the next.
    auto code = child.wait_for(milliseconds(remaining_ms(end)));
    if (!code) child.kill_and_reap();
    codes.push_back(code.value_or(-1));
  }
  return codes;
}

bool set_nofile_limit(pid_t pid, rlim_t soft, rlim_t hard) {
  rlimit lim{soft, hard};
  return ::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

std::optional<rlimit> nofile_limit(pid_t pid) {
  rlimit lim{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) != 0) return std::nullopt;
  return lim;
}

rlim_t raise_own_nofile_limit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    // With a soft limit of 1024, a hard limit of 2048 and 4096 wanted, the soft limit becomes
    // 2048. A limit already high enough is not lowered.
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

long open_fd_count(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  long count = 0;
  // Skips "." and "..". For the calling process itself the count includes the descriptor opendir()
  // holds here.
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++count;
  ::closedir(d);
  return count;
}

namespace {

// A "Vm…:" line of the process's status, in KiB; -1 if unreadable.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The field must start the line. std::stol skips the blanks before the number and stops at the
  // unit, so "VmRSS:   5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

}  // namespace

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
long peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// Signal 0 only runs the checks of kill(), and EPERM means the process exists but may not be
// signalled. Pids of 0 and below are ruled out first because kill() takes them as groups of
// processes.
bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

RawSocket RawSocket::connect(const std::string& path, milliseconds deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills `sun_path` is refused, so the zeroed address always leaves a terminating
  // zero byte.
  if (path.size() >= sizeof(addr.sun_path)) return {};
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // From here `sock` owns the descriptor, and every failing return below closes it.
  RawSocket sock(fd);
  auto end = Clock::now() + deadline;
  // A full backlog refuses with EAGAIN on Unix sockets: retry until the deadline.
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return sock;
    if (errno == EINPROGRESS) {
      if (!poll_until(fd, POLLOUT, end)) return {};
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // A writable socket only shows that the attempt is over; SO_ERROR tells whether it
      // succeeded.
      return err == 0 ? std::move(sock) : RawSocket{};
    }
    if ((errno == EAGAIN || errno == EINTR) && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    return {};
  }
}

RawSocket::RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

RawSocket& RawSocket::operator=(RawSocket&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before the new one replaces it.
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

RawSocket::~RawSocket() { close(); }

void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close() do nothing, so the destructor can follow an explicit
  // close.
  fd_ = -1;
}

void RawSocket::set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }

bool RawSocket::send_all(std::string_view bytes, milliseconds deadline) {
  auto end = Clock::now() + deadline;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where SIGPIPE would end the
    // test process. The deadline comes into play through EAGAIN, so it relies on a non-blocking
    // descriptor such as connect() makes.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && poll_until(fd_, POLLOUT, end)) continue;
    return false;
  }
  return true;
}

size_t RawSocket::send_some(std::string_view bytes) {
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // An error and a full buffer both count as 0 bytes written.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::optional<std::string> RawSocket::read_exact(size_t n, milliseconds deadline) {
  auto end = Clock::now() + deadline;
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN && poll_until(fd_, POLLIN, end)) continue;
    // Bytes already read are dropped with `out`, so a caller cannot resume a short read.
    return std::nullopt;
  }
  return out;
}

bool RawSocket::wait_closed(milliseconds deadline, std::string* received) {
  auto end = Clock::now() + deadline;
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
    if (r > 0) {
      if (received) received->append(buf, static_cast<size_t>(r));
      continue;
    }
    // End of stream shows up only after all queued bytes have been read, so replies sent before
    // the close still reach `received`.
    if (r == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!poll_until(fd_, POLLIN, end)) return false;
      continue;
    }
    return true;  // reset by the peer
  }
}

std::string raw_frame_header(uint64_t length, int width) {
  // The low two bits carry the width less one and the length sits above them, lowest byte first.
  // Length 300 with width 2 gives 1200 | 1 = 0x04B1, sent as B1 04. Width 1 leaves six bits, so a
  // length of 64 is cut to 0.
  uint64_t h = (length << 2) | static_cast<uint64_t>(width - 1);
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace corvane::test
