// Helpers of the network tests: a coroutine run to completion, descriptor
// counts, and plain blocking loopback listeners.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <optional>
#include <string>

#include "vyx_common/io_error.hpp"
#include "vyx_common/unique_fd.hpp"

namespace vyx_common::test {

// Drives op on the calling thread and returns its value, or rethrows the exception it ended with.
// Other work queued on ctx runs too and delays the return.
template <class T>
T run_sync(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr failure;
  // The coroutine reaches out and op through this closure, so the closure has to stay alive until
  // run returns.
  auto wrapper = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); };
  boost::asio::co_spawn(ctx, wrapper(), [&](std::exception_ptr e) { failure = e; });
  // A context whose earlier run has ended stays stopped; without the restart a second call would
  // return from run at once, with out still empty.
  ctx.restart();
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The number includes the "." and ".." entries and the descriptor opened for the listing, so
// compare two calls instead of reading one alone. It is 0 when the directory cannot be opened.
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
    // With port 0 the system picks a free port at bind, so the real address is read back from the
    // socket.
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

}  // namespace vyx_common::test
