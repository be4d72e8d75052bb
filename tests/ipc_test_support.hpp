// Helpers for tests that talk to the service over its socket: a temporary
// installation of the real service binary (own HOME, unique application
// name), stand-in client processes that connect on the test's behalf, and
// raw frame I/O with time limits. Header-only so every test file can use it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lets a test install, start and talk to a real service process. An installation lays out a
// temporary tree and derives the service's paths from its root and the application name; a process
// object then runs the binary from that tree with its own HOME, and a polling helper waits until
// it serves. Connections come from a separate peer process that passes connected descriptors back
// over a socket pair, and the frame helpers read and write on those. Destroying an installation
// removes its files, so the process object is best declared after it and thus stopped first.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Looks at the path itself, so a symbolic link reports its own mode and not its target's. The mask
// keeps the permission bits with setuid, setgid and sticky, and drops the file type. A missing
// path gives 0.
inline mode_t file_mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline uid_t file_owner(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_uid;
}

// Polls until the predicate holds or the time is up.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still tests once.
  return pred();
}

// A short name unique to this process and call, usable as application name.
inline std::string unique_app_name(std::string_view stem = "vxt") {
  // The process id separates test programs running side by side, the counter separates calls
  // within one. The "x" keeps the two numbers apart: without it, id 471 with count 11 and id 4711
  // with count 1 would both end in 47111.
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

inline std::string base64(std::string_view bytes) {
  // A repeated call returns 1, not an error, so only a negative result counts as failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  // The length from libsodium includes the terminating zero: 3 input bytes give 5, that is 4
  // characters and the zero. The resize below cuts that zero off, so the string holds only the
  // text.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Owns one directory and deletes the whole tree with it. Copying is disabled because two owners
// would delete the same tree, the first while the second still uses it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vyxtest-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so tmpl holds the real name only
    // after this call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error code, remove_all reports a failure here and does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies a file (the copy gets the source's mode) or hard-links it.
inline void install_file(const fs::path& from, const fs::path& to, bool hard_link = false) {
  fs::create_directories(to.parent_path());
  if (hard_link) {
    // The link shares the inode with the source, so a later change of mode or content through
    // either name shows in both. Unlike the copy below, it throws when the target already exists.
    fs::create_hard_link(from, to);
    return;
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::status(from).permissions());
}

// ---- raw frames ----

inline std::string frame_bytes(std::string_view payload) {
  // The header is the payload length shifted left by two, with the header's size minus one in the
  // low two bits, lowest byte first. A payload of 100 bytes gives 100 * 4 + 1 = 401 = 0x191, sent
  // as 91 01. The limits below are the lengths that fit in 6, 14 and 22 bits.
  uint64_t n = payload.size();
  std::string out;
  if (n <= 0x3F) {
    out.push_back(static_cast<char>(n << 2));
  } else if (n <= 0x3FFF) {
    uint16_t h = static_cast<uint16_t>((n << 2) | 1);
    out.append(reinterpret_cast<const char*>(&h), 2);
  } else if (n <= 0x3FFFFF) {
    uint32_t h = static_cast<uint32_t>((n << 2) | 2);
    // Three of the four bytes are sent: the largest value here is 0xFFFFFE, so the fourth is zero.
    // Taking the first three from memory relies on a little-endian host.
    out.append(reinterpret_cast<const char*>(&h), 3);
  } else {
    // 30 bits are left for the length, so a payload has to stay below 1 GiB.
    uint32_t h = static_cast<uint32_t>((n << 2) | 3);
    out.append(reinterpret_cast<const char*>(&h), 4);
  }
  out.append(payload);
  return out;
}

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false result; otherwise SIGPIPE would end the test program.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline bool send_frame(int fd, std::string_view payload) { return write_all(fd, frame_bytes(payload)); }

// Closed stands for an orderly end of stream as well as a reset connection.
enum class ReadStatus { Ok, Closed, Timeout, Error };

// Reads exactly n bytes before the deadline.
inline ReadStatus read_exact(int fd, size_t n, std::string& out, std::chrono::steady_clock::time_point deadline) {
  out.clear();
  // For n = 0 the loop is not entered and the result is Ok even past the deadline, which is how an
  // empty payload reads. On any other status, out keeps the bytes that did arrive.
  while (out.size() < n) {
    // Computed anew on each round, so interruptions and small pieces cannot stretch the limit. The
    // cast drops fractions, so less than a millisecond left counts as time up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadStatus::Timeout;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadStatus::Error;
    if (r == 0) return ReadStatus::Timeout;
    char buf[65536];
    // Never asks for more than is still missing, so the bytes of a following frame stay in the
    // socket for the next read.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return errno == ECONNRESET ? ReadStatus::Closed : ReadStatus::Error;
    if (got == 0) return ReadStatus::Closed;
    out.append(buf, static_cast<size_t>(got));
  }
  return ReadStatus::Ok;
}

// The payload is complete only when status is Ok; after a failure it may be empty or cut short.
struct FrameRead {
  ReadStatus status = ReadStatus::Error;
  std::string payload;
};

inline FrameRead read_frame(int fd, std::chrono::milliseconds limit = 5s) {
  // One deadline covers header and payload together, so a peer that trickles bytes cannot extend
  // the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  FrameRead r;
  std::string first;
  r.status = read_exact(fd, 1, first, deadline);
  if (r.status != ReadStatus::Ok) return r;
  // The low two bits of the first byte give the header size: 0x91 ends in binary 01, so the header
  // is 2 bytes long.
  size_t header = (static_cast<uint8_t>(first[0]) & 3) + 1;
  std::string rest;
  if (header > 1 && (r.status = read_exact(fd, header - 1, rest, deadline)) != ReadStatus::Ok) return r;
  std::string h = first + rest;
  uint64_t value = 0;
  // Puts the header together lowest byte first, the reverse of frame_bytes: 91 01 becomes 0x191 =
  // 401, and 401 >> 2 is the payload length 100.
  for (size_t i = 0; i < header; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(h[i])) << (8 * i);
  r.status = read_exact(fd, value >> 2, r.payload, deadline);
  return r;
}

// True when the peer closes the connection (EOF) before the time is up.
inline bool closed_by_peer(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  // A byte that arrives makes this false and is consumed, so replies still expected have to be
  // read first.
  return read_exact(fd, 1, out, std::chrono::steady_clock::now() + limit) == ReadStatus::Closed;
}

// Plain connect from this process.
inline int connect_unix_blocking(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the field into a zeroed struct keeps the terminator in place.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- stand-in client processes ----

// Runs the peer tool (VYX_PEER_BINARY, or a copy of it) for one socket path;
// connect() asks it for a new connection and returns the descriptor.
class PeerProcess {
 public:
  // Starts the tool at once with one end of the socket pair as its descriptor 3; the originals are
  // close-on-exec and do not survive into it. With run_as, the tool runs under that id as both
  // user and group.
  PeerProcess(const fs::path& exe, const std::string& socket_path, std::optional<uid_t> run_as = std::nullopt) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(sv[1], 3);  // dup2 clears close-on-exec
      // The group has to change first: once the user id is given up, the process may no longer be
      // allowed to change its group.
      if (run_as && (::setgid(*run_as) != 0 || ::setuid(*run_as) != 0)) ::_exit(3);
      ::execl(exe.c_str(), exe.c_str(), socket_path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sv[1]);
    control_ = sv[0];
  }
  ~PeerProcess() {
    // Closed before the wait, since nothing else here tells the peer to end; it can only notice
    // that its control socket reached end of stream.
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) {
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // A connected descriptor owned by the caller, or -errno.
  int connect() {
    char cmd = 'c';
    if (::write(control_, &cmd, 1) != 1) return -EPIPE;
    // The reply is a four-byte errno value, with the new descriptor attached when it is zero.
    // Failures are returned negated, so a refused connect comes back as -ECONNREFUSED.
    int32_t err = 0;
    char cbuf[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&err, sizeof err};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    pollfd p{control_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -ETIMEDOUT;
    // The flag marks the received descriptor close-on-exec as it arrives, so service and peer
    // processes started later do not inherit it and hold the connection open.
    if (::recvmsg(control_, &msg, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof err)) return -EPIPE;
    if (err != 0) return -err;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -EPROTO;
    int fd;
    // Copied bytewise because the control data need not be aligned for an int.
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
};

// ---- the real service in a temporary installation ----

// Layout: <root>/app/bin/service (the binary), <root>/app/Resources/custom_.txt
// (sets the unique application name), <root>/home (HOME).
class ServiceInstall {
 public:
  explicit ServiceInstall(std::string app = unique_app_name()) : app_(std::move(app)) {
    install_file(VYX_SERVICE_BINARY, bin_dir() / "service");
    write_custom_config(std::string("{\"app-name\":\"") + app_ + "\"}");
    fs::create_directories(home());
  }
  // The socket directory lies in /tmp, outside the temporary tree, so it needs its own removal;
  // the rest goes when tmp_ is destroyed.
  ~ServiceInstall() {
    std::error_code ec;
    fs::remove_all(socket_dir(), ec);
  }
  ServiceInstall(const ServiceInstall&) = delete;
  ServiceInstall& operator=(const ServiceInstall&) = delete;

  const std::string& app() const { return app_; }
  fs::path root() const { return tmp_.path(); }
  fs::path bin_dir() const { return root() / "app" / "bin"; }
  fs::path service_binary() const { return bin_dir() / "service"; }
  fs::path home() const { return root() / "home"; }
  std::string socket_dir() const { return "/tmp/" + app_ + "-service"; }
  std::string socket_path() const { return socket_dir() + "/ipc_service"; }
  std::string pid_path() const { return socket_path() + ".pid"; }
  fs::path settings_dir() const { return home() / "Library" / "Preferences" / ("com.tovarin." + app_); }
  fs::path config_file() const { return settings_dir() / (app_ + ".toml"); }
  fs::path config2_file() const { return settings_dir() / (app_ + "2.toml"); }
  fs::path log_file() const { return home() / "Library" / "Logs" / app_ / "service" / "service_rCURRENT.log"; }
  std::string log() const { return read_file(log_file()); }
  bool log_contains(std::string_view text) const { return log().find(text) != std::string::npos; }
  // Counts without overlap, as the search goes on behind each hit: "aa" occurs twice in "aaaa".
  // The text must not be empty, or the position would never advance.
  size_t log_count(std::string_view text) const {
    std::string l = log();
    size_t n = 0;
    for (size_t pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + text.size())) ++n;
    return n;
  }

  // Replaces the whole file, so the new text has to name the application again; otherwise the
  // service no longer uses the paths derived from app_.
  void write_custom_config(std::string_view json) {
    write_file(root() / "app" / "Resources" / "custom_.txt", base64(json));
  }

  // Installs the peer tool in the service's directory under `name`.
  fs::path install_peer(const std::string& name) {
    fs::path p = bin_dir() / name;
    install_file(VYX_PEER_BINARY, p);
    return p;
  }

 private:
  TempDir tmp_;
  std::string app_;
};

// One running service process of an installation.
class ServiceProcess {
 public:
  explicit ServiceProcess(const ServiceInstall& inst, std::vector<std::string> extra_env = {}) {
    std::string exe = inst.service_binary().string();
    // This list replaces the test's own environment entirely. Only the sanitizer options are
    // passed through, and the extra entries are appended, not merged with the ones above.
    std::vector<std::string> env = {"HOME=" + inst.home().string(), "APP_LOG=trace",
                                    "PATH=/usr/bin:/bin"};
    if (const char* a = ::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
    if (const char* u = ::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + u);
    for (auto& e : extra_env) env.push_back(e);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execle(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
  }
  ~ServiceProcess() { stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status once the process ended by itself within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
    std::optional<int> code;
    wait_until(
        [&] {
          // Once reaped, the process id may be reused by the system, so it must not be waited for
          // or signalled again.
          if (exited_) return true;
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            // A death by signal is folded into the same number the way shells do it: SIGKILL, 9,
            // gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          }
          return exited_;
        },
        limit);
    if (exited_) code = status_;
    return code;
  }

  // Asking also reaps a process that has ended. Its status is kept, so wait_exit still returns it
  // afterwards.
  bool running() {
    if (exited_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return !exited_;
  }

  // SIGKILL leaves the service no chance to tidy up, so its socket and pid files can remain for
  // the next start. The status is not recorded: wait_exit returns -1 afterwards.
  void stop() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      exited_ = true;
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Starts the service and waits for its pid file (written last at start-up).
inline bool wait_serving(const ServiceInstall& inst, ServiceProcess& proc, std::chrono::milliseconds limit = 15s) {
  return wait_until(
      [&] {
        // The pid file must hold this very process id, because a file or log line left by an
        // earlier process of the same installation would otherwise pass. If the process dies, the
        // condition stays false and the wait runs to its limit.
        return proc.running() && read_file(inst.pid_path()) == std::to_string(proc.pid()) &&
               inst.log_contains("Started protected ipc service server: postfix=_service");
      },
      limit);
}

}  // namespace corvane::testing
