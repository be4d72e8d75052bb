// Test-side process tools for load, fault and hostile-peer tests: forked
// children (optionally dropped to an unprivileged user), many clients at
// once, resource limits of another process, and raw socket I/O under
// deadlines. Every wait here has a deadline; nothing waits for ever.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

using std::chrono::milliseconds;

// The unprivileged user a hostile peer runs as.
inline constexpr uid_t kNobody = 65534;

// Polls `done` every `interval` until it holds or `deadline` has passed.
bool wait_until(const std::function<bool()>& done, milliseconds deadline,
                milliseconds interval = milliseconds(5));

// A forked child process. The child runs the body and exits with its result
// (without running the parent's exit handlers). Releasing a child that still
// runs kills it with SIGKILL and reaps it.
class Child {
 public:
  Child() = default;
  // Forks; the body runs only in the child. An exception escaping the body
  // exits the child with status 126.
  static Child fork(const std::function<int()>& body);
  // A child that has been started some other way (posix_spawn, exec).
  static Child adopt(pid_t pid);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  // Waits for the child to end; its exit code (128 + signal when killed by a
  // signal), or nullopt when it still runs at the deadline.
  std::optional<int> wait_for(milliseconds deadline);
  // Sends a signal (SIGKILL by default) and reaps the child.
  void kill_and_reap(int sig = 9);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  bool reap(bool block);
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// In a child: drops supplementary groups, gid and uid to `uid` (65534 by
// default). False when any step fails.
bool drop_privileges(uid_t uid = kNobody);
// Forks a child that drops to `uid` before it runs the body (exit code 125
// when the drop fails).
Child fork_as_user(const std::function<int()>& body, uid_t uid = kNobody);

// Runs the body in a forked child that first moves into a network namespace
// of its own (unshare(CLONE_NEWNET), as root) with lo up and each of
// `lo_ipv6` added to lo as a /128 (ip of iproute2). The body's text comes
// back through a pipe; the error says which step failed, or that the child
// did not end before the deadline.
std::expected<std::string, std::string> run_in_own_network(const std::vector<std::string>& lo_ipv6,
                                                           const std::function<std::string()>& body,
                                                           milliseconds deadline);

// Forks `n` children at once, child i running body(i), and waits for all of
// them until the deadline; the exit codes in order (a child still running at
// the deadline is killed and reported as -1).
std::vector<int> run_forked(int n, const std::function<int(int)>& body, milliseconds deadline);

// Descriptor limit of another process (prlimit(2)).
bool set_nofile_limit(pid_t pid, rlim_t soft, rlim_t hard);
std::optional<rlimit> nofile_limit(pid_t pid);
// Raises this process's soft descriptor limit to at least `want` (bounded by
// the hard limit); returns the soft limit in force afterwards.
rlim_t raise_own_nofile_limit(rlim_t want);
// Open descriptors of a process (entries of /proc/<pid>/fd), -1 if unreadable.
long open_fd_count(pid_t pid);
// Resident set size in KiB (VmRSS of /proc/<pid>/status), -1 if unreadable.
long resident_kib(pid_t pid);
// Peak resident set size in KiB (VmHWM), -1 if unreadable.
long peak_resident_kib(pid_t pid);
// A process exists (it may be a zombie).
bool process_exists(pid_t pid);

// A raw client socket on a Unix-domain path, for peers that misbehave on
// purpose: partial frames, hand-made headers, never reading replies.
class RawSocket {
 public:
  RawSocket() = default;
  // Connects under a deadline; an unconnected socket on failure.
  static RawSocket connect(const std::string& path, milliseconds deadline = milliseconds(2000));
  // Takes ownership of a connected descriptor obtained elsewhere.
  static RawSocket adopt(int fd) { return RawSocket(fd); }
  RawSocket(RawSocket&& o) noexcept;
  RawSocket& operator=(RawSocket&& o) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket();

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();
  // Shrinks the kernel receive buffer (for a peer that stops reading).
  void set_receive_buffer(int bytes);
  // Writes every byte before the deadline; false on error, peer close or
  // timeout.
  bool send_all(std::string_view bytes, milliseconds deadline = milliseconds(2000));
  // Writes what the socket takes now without waiting; the count written.
  size_t send_some(std::string_view bytes);
  // Reads exactly n bytes before the deadline; nullopt on error, close or
  // timeout.
  std::optional<std::string> read_exact(size_t n, milliseconds deadline);
  // Reads whatever arrives until the peer closes or the deadline passes;
  // true when the peer closed (end of stream or reset) in time. Bytes read
  // are appended to `received` when given.
  bool wait_closed(milliseconds deadline, std::string* received = nullptr);

 private:
  explicit RawSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A hand-made header of the length-prefixed IPC framing: `width` bytes (1 to
// 4) announcing `length` (cut to the width's bits), so hostile tests can send
// headers the encoder never writes.
std::string raw_frame_header(uint64_t length, int width);

}  // namespace corvane::test
