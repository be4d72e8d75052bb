// Helpers of the network tests: a coroutine run to completion, descriptor
// counts, and plain blocking loopback listeners.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyx_common/io_error.hpp"
#include "vyx_common/unique_fd.hpp"

namespace vyx_common::test {

// Runs the coroutine until it completes (not until the runtime runs out of
// work: a stream may keep a read in flight on purpose).
template <class T>
T run_sync(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  auto wrapper = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); };
  boost::asio::co_spawn(ctx, wrapper(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ctx.restart();
  while (!done) {
    if (ctx.run_one() == 0 && !done) throw std::runtime_error("the coroutine stalled with nothing left to run");
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline int open_descriptor_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

inline std::string error_text(const IoError& e) { return e.text(); }

// A listening TCP socket on loopback, with no reuse options.
struct Listener {
  UniqueFd fd;
  boost::asio::ip::tcp::endpoint endpoint;

  explicit Listener(const boost::asio::ip::address& address, unsigned short port = 0) {
    boost::asio::ip::tcp::endpoint want(address, port);
    fd.reset(::socket(want.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), want.data(), static_cast<socklen_t>(want.size())) != 0 ||
        ::listen(fd.get(), 16) != 0)
      throw std::runtime_error("listener: " + IoError::os_last().text());
    endpoint = want;
    socklen_t len = static_cast<socklen_t>(endpoint.capacity());
    ::getsockname(fd.get(), endpoint.data(), &len);
    endpoint.resize(len);
  }

  // Blocks until a peer connects; returns it with its address.
  UniqueFd accept(boost::asio::ip::tcp::endpoint* peer = nullptr) {
    boost::asio::ip::tcp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    UniqueFd c(::accept4(fd.get(), from.data(), &len, SOCK_CLOEXEC));
    if (!c) throw std::runtime_error("accept: " + IoError::os_last().text());
    from.resize(len);
    if (peer) *peer = from;
    return c;
  }
};

inline std::vector<uint8_t> from_hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Blocking writes and reads on a scripted peer's descriptor.
inline void peer_write(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("peer write: " + IoError::os_last().text());
    done += static_cast<size_t>(n);
  }
}

// Exactly n bytes, or fewer when the stream ends or `timeout_ms` passes
// without a byte.
inline std::vector<uint8_t> peer_read(int fd, size_t n, int timeout_ms = 10000) {
  std::vector<uint8_t> out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    uint8_t buf[65536];
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

}  // namespace vyx_common::test
