/*
 * Builds filesystem Unix-socket addresses, hands owned descriptors to the runtime for readiness
 * waits, and connects to a path without blocking the thread. A connect checks the path, tries the
 * kernel's connect at once, and registers the descriptor only when the attempt is still pending.
 * Ownership passes from UniqueFd to the stream descriptor and back, so an early return closes the
 * descriptor.
 */
#include "ipc/socket.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

namespace corvane::ipc {

using vyx_common::ErrorKind;
using vyx_common::IoError;
using vyx_common::UniqueFd;
using vyx_common::Deadline;
using vyx_common::wait_ready;

namespace {
// Counts the terminator, so the longest path accepted is 103 bytes.
constexpr size_t kSunPathLimit = 104;
}

std::expected<UnixAddress, IoError> make_unix_address(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "paths must not contain interior null bytes"));
  if (path.size() >= kSunPathLimit)
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "path must be shorter than SUN_LEN"));
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  // The terminator counted by the + 1 comes from the zero-initialised addr; a 10-byte path gives
  // the offset plus 11.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

std::expected<asio::posix::stream_descriptor, IoError> register_descriptor(asio::any_io_executor ex, UniqueFd fd) {
  asio::posix::stream_descriptor stream(std::move(ex));
  boost::system::error_code ec;
  // assign() takes the descriptor only when the registration succeeded.
  stream.assign(fd.get(), ec);
  if (ec) return std::unexpected(IoError::os(ec.value()));
  // Gives up the UniqueFd's ownership now that the stream has it; otherwise both would close the
  // same descriptor.
  fd.release();
  return stream;
}

asio::awaitable<std::expected<UniqueFd, IoError>> connect_unix(std::string path, Deadline deadline) {
  auto addr = make_unix_address(path);
  if (!addr) co_return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) co_return std::unexpected(IoError::os_last());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) == 0) co_return fd;
  int e = errno;
  // A connect interrupted by a signal goes on in the kernel, so EINTR is waited for just like
  // EINPROGRESS.
  if (e != EINPROGRESS && e != EINTR) co_return std::unexpected(IoError::os(e));

  auto ex = co_await asio::this_coro::executor;
  auto waiter = register_descriptor(ex, std::move(fd));
  if (!waiter) co_return std::unexpected(waiter.error());
  auto ready = co_await wait_ready(*waiter, asio::posix::descriptor_base::wait_write, deadline);
  // Taken back before the wait's result is looked at, so a failed wait closes the descriptor
  // through UniqueFd.
  UniqueFd owned(waiter->release());
  if (!ready) co_return std::unexpected(ready.error());
  // Writability only tells that the attempt has ended; SO_ERROR tells how, with 0 meaning
  // connected.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(owned.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) co_return std::unexpected(IoError::os_last());
  if (so_error != 0) co_return std::unexpected(IoError::os(so_error));
  co_return owned;
}

}  // namespace corvane::ipc
