#include "vyx_common/tcp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>

namespace vyx_common {

namespace asio = boost::asio;
using asio::ip::tcp;

std::expected<UniqueFd, IoError> new_bound_tcp_socket(const tcp::endpoint& local) {
  // Non-blocking and close-on-exec from the start: no window in which a
  // spawned child could inherit the descriptor.
  int family = local.protocol().family();
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return std::unexpected(IoError::os_last());
  int one = 1;
  // Failures only cost the reuse; the bind below reports what matters.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
    return std::unexpected(IoError::os_last());
  return fd;
}

asio::awaitable<std::expected<tcp::socket, IoError>> connect_tcp_socket(UniqueFd socket, tcp::endpoint remote,
                                                                        Deadline deadline) {
  int rc = ::connect(socket.get(), remote.data(), static_cast<socklen_t>(remote.size()));
  // A non-blocking connect interrupted by a signal goes on in the background,
  // like one in progress.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) co_return std::unexpected(IoError::os_last());

  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    co_return std::unexpected(IoError::os_last());
  auto protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();

  tcp::socket out(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  out.assign(protocol, socket.get(), ec);
  if (ec) co_return std::unexpected(IoError::os(ec.value()));
  socket.release();
  if (rc != 0) {
    auto ready = co_await wait_ready(out, tcp::socket::wait_write, deadline);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(out.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
      co_return std::unexpected(IoError::os_last());
    if (so_error != 0) co_return std::unexpected(IoError::os(so_error));
  }
  co_return std::move(out);
}

}  // namespace vyx_common
