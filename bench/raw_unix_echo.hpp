// The raw baseline the service's figures are measured against: a minimal
// single-threaded epoll server on a Unix-domain stream socket, with the same
// shape as the service (one thread, one loop, non-blocking sockets), and the
// blocking client calls the benchmarks use on both. The server runs in a
// process of its own (RawEchoProcess) when compared with the service.
//
// Wire form of the raw server: a request is `request_size` bytes in total,
// starting with two little-endian u32 (request_size, reply_size); the server
// answers each complete request with `reply_size` bytes. A request of 8+N
// bytes asking for 8+N bytes is a plain echo of the same size.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bench_raw {

inline sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Blocking connect; -1 on failure.
inline int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr = unix_address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool write_all(int fd, const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool read_exact(int fd, void* data, size_t size) {
  auto p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A request of the raw wire form, `request_size` >= 8 bytes in total.
inline std::vector<uint8_t> make_request(uint32_t request_size, uint32_t reply_size) {
  if (request_size < 8) request_size = 8;
  std::vector<uint8_t> req(request_size, 'x');
  for (int i = 0; i < 4; ++i) {
    req[i] = static_cast<uint8_t>(request_size >> (8 * i));
    req[4 + i] = static_cast<uint8_t>(reply_size >> (8 * i));
  }
  return req;
}

// One round trip on an open connection.
inline bool ping_pong(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
  return write_all(fd, request.data(), request.size()) && read_exact(fd, reply.data(), reply.size());
}

class RawEchoServer {
 public:
  explicit RawEchoServer(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr = unix_address(path_);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 1024) != 0)
      throw std::runtime_error("raw echo server cannot listen at " + path_ + ": " + std::strerror(errno));
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    add(listen_fd_, EPOLLIN);
    add(stop_fd_, EPOLLIN);
    thread_ = std::thread([this] { loop(); });
  }
  RawEchoServer(const RawEchoServer&) = delete;
  RawEchoServer& operator=(const RawEchoServer&) = delete;
  ~RawEchoServer() {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    thread_.join();
    for (auto& [fd, conn] : conns_) ::close(fd);
    ::close(listen_fd_);
    ::close(epoll_fd_);
    ::close(stop_fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  struct Conn {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t out_pos = 0;
    bool want_out = false;
  };

  void add(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  void set_events(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  }
  void close_conn(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);
  }

  void loop() {
    std::vector<epoll_event> events(256);
    std::vector<uint8_t> chunk(65536);
    for (;;) {
      int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_fd_) return;
        if (fd == listen_fd_) {
          for (;;) {
            int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            conns_.emplace(c, Conn{});
            add(c, EPOLLIN);
          }
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn& conn = it->second;
        bool dead = false;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          for (;;) {
            ssize_t r = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (r > 0) {
              conn.in.insert(conn.in.end(), chunk.begin(), chunk.begin() + r);
              if (static_cast<size_t>(r) < chunk.size()) break;
              continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
            dead = true;
            break;
          }
          serve_requests(conn);
        }
        if (!dead) dead = !flush(fd, conn);
        if (dead) close_conn(fd);
      }
    }
  }

  // Turns every complete request in `in` into its reply in `out`.
  void serve_requests(Conn& conn) {
    size_t pos = 0;
    while (conn.in.size() - pos >= 8) {
      uint32_t req = 0, rep = 0;
      for (int i = 0; i < 4; ++i) {
        req |= uint32_t{conn.in[pos + i]} << (8 * i);
        rep |= uint32_t{conn.in[pos + 4 + i]} << (8 * i);
      }
      if (req < 8) req = 8;
      if (conn.in.size() - pos < req) break;
      if (rep <= req) {
        conn.out.insert(conn.out.end(), conn.in.begin() + pos, conn.in.begin() + pos + rep);
      } else {
        conn.out.insert(conn.out.end(), conn.in.begin() + pos, conn.in.begin() + pos + req);
        conn.out.resize(conn.out.size() + (rep - req), 'y');
      }
      pos += req;
    }
    conn.in.erase(conn.in.begin(), conn.in.begin() + pos);
  }

  // Writes what the socket takes; false when the connection is gone.
  bool flush(int fd, Conn& conn) {
    while (conn.out_pos < conn.out.size()) {
      ssize_t w = ::send(fd, conn.out.data() + conn.out_pos, conn.out.size() - conn.out_pos, MSG_NOSIGNAL);
      if (w > 0) {
        conn.out_pos += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) break;
      return false;
    }
    if (conn.out_pos == conn.out.size()) {
      conn.out.clear();
      conn.out_pos = 0;
    }
    bool want_out = !conn.out.empty();
    if (want_out != conn.want_out) {
      conn.want_out = want_out;
      set_events(fd, want_out ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
    }
    return true;
  }

  std::string path_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::unordered_map<int, Conn> conns_;
  std::thread thread_;
};

// A RawEchoServer in a child process of its own, as the service is: a
// server thread inside the benchmark's process switches to and from the
// client threads without changing address space, which the service never
// can, and measures faster than any server in another process.
class RawEchoProcess {
 public:
  // Call while the program has one thread: the child forks from it.
  explicit RawEchoProcess(std::string path) : path_(std::move(path)) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      RawEchoServer server(path_);
      char one = 1;
      (void)!::write(ready[1], &one, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    ssize_t n = ::read(ready[0], &got, 1);
    ::close(ready[0]);
    if (n != 1) throw std::runtime_error("raw echo server did not start at " + path_);
  }
  RawEchoProcess(const RawEchoProcess&) = delete;
  RawEchoProcess& operator=(const RawEchoProcess&) = delete;
  ~RawEchoProcess() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// Benchmark bodies against a raw server at `path`: round trips of `req`
// bytes out and `rep` bytes back on one open connection, or on a fresh
// connection each.
inline void round_trip_bench(benchmark::State& state, const std::string& path, uint32_t req, uint32_t rep) {
  int fd = connect_unix(path);
  if (fd < 0) {
    state.SkipWithError("raw connect failed");
    return;
  }
  auto request = make_request(req, rep);
  std::vector<uint8_t> reply(rep);
  for (auto _ : state) {
    if (!ping_pong(fd, request, reply)) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

inline void connect_round_trip_bench(benchmark::State& state, const std::string& path, uint32_t req, uint32_t rep) {
  auto request = make_request(req, rep);
  std::vector<uint8_t> reply(rep);
  for (auto _ : state) {
    int fd = connect_unix(path);
    if (fd < 0 || !ping_pong(fd, request, reply)) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("raw connect + round trip failed");
      break;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace bench_raw
