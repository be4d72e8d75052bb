#include "ipc/socket.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace corvane {

namespace {
constexpr size_t kSunPathLimit = 104;
}

IoError deadline_elapsed() { return IoError::custom(ErrorKind::TimedOut, "deadline has elapsed"); }

bool is_deadline_elapsed(const IoError& e) {
  return e.kind == ErrorKind::TimedOut && e.message == "deadline has elapsed";
}

Deadline deadline_after_ms(uint64_t ms) {
  auto now = std::chrono::steady_clock::now();
  auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  if (ms >= static_cast<uint64_t>(max_ms.count())) return std::nullopt;  // never, in practice
  return now + std::chrono::milliseconds(ms);
}

std::expected<UnixAddress, IoError> make_unix_address(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "paths must not contain interior null bytes"));
  if (path.size() >= kSunPathLimit)
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "path must be shorter than SUN_LEN"));
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

std::expected<asio::posix::stream_descriptor, IoError> register_descriptor(asio::any_io_executor ex, UniqueFd fd) {
  asio::posix::stream_descriptor stream(std::move(ex));
  boost::system::error_code ec;
  // assign() takes the descriptor only when the registration succeeded.
  stream.assign(fd.get(), ec);
  if (ec) return std::unexpected(IoError::os(ec.value()));
  fd.release();
  return stream;
}

asio::awaitable<std::expected<void, IoError>> wait_ready(asio::posix::stream_descriptor& fd,
                                                          asio::posix::descriptor_base::wait_type what,
                                                          Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto tok = asio::as_tuple(asio::use_awaitable);
  if (!deadline) {
    auto [ec] = co_await fd.async_wait(what, tok);
    if (ec) co_return std::unexpected(IoError::os(ec.value()));
    co_return std::expected<void, IoError>{};
  }
  if (std::chrono::steady_clock::now() >= *deadline) co_return std::unexpected(deadline_elapsed());
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto result = co_await (fd.async_wait(what, tok) || timer.async_wait(tok));
  if (result.index() == 1) co_return std::unexpected(deadline_elapsed());
  auto [ec] = std::get<0>(result);
  if (ec) co_return std::unexpected(IoError::os(ec.value()));
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<UniqueFd, IoError>> connect_unix(std::string path, Deadline deadline) {
  auto addr = make_unix_address(path);
  if (!addr) co_return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) co_return std::unexpected(IoError::os_last());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) == 0) co_return fd;
  int e = errno;
  if (e != EINPROGRESS && e != EINTR) co_return std::unexpected(IoError::os(e));

  auto ex = co_await asio::this_coro::executor;
  auto waiter = register_descriptor(ex, std::move(fd));
  if (!waiter) co_return std::unexpected(waiter.error());
  auto ready = co_await wait_ready(*waiter, asio::posix::descriptor_base::wait_write, deadline);
  UniqueFd owned(waiter->release());
  if (!ready) co_return std::unexpected(ready.error());
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(owned.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) co_return std::unexpected(IoError::os_last());
  if (so_error != 0) co_return std::unexpected(IoError::os(so_error));
  co_return owned;
}

}  // namespace corvane
