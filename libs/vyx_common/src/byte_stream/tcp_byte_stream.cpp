/*
 * Moves bytes over a connected TCP socket with direct system calls from coroutines. The
 * constructor makes the descriptor non-blocking, and reads and writes then share one loop: try the
 * call, repeat it at once when a signal interrupts it, and suspend for readiness when the kernel
 * would block. A call may move fewer bytes than asked, so callers carry on from the returned
 * count.
 */
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include "vyx_common/byte_stream.hpp"

namespace vyx_common {

namespace asio = boost::asio;
using asio::ip::tcp;

TcpByteStream::TcpByteStream(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  // The loops below need this: on a blocking descriptor recv would hold the whole thread instead
  // of failing with EAGAIN.
  socket_.native_non_blocking(true, ignored);
}

// Non-blocking calls, with the deadline on the readiness wait only: a wait
// that runs out has taken no byte off the socket.
asio::awaitable<std::expected<size_t, IoError>> TcpByteStream::read(std::span<uint8_t> buf, Deadline deadline) {
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
    // Zero goes out as a success: it is the peer's end of stream, or an empty buf.
    if (n >= 0) co_return static_cast<size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::unexpected(IoError::os(e));
    auto ready = co_await wait_ready(socket_, tcp::socket::wait_read, deadline);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
  }
}

asio::awaitable<std::expected<size_t, IoError>> TcpByteStream::write(std::span<const uint8_t> bytes,
                                                                     Deadline deadline) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) co_return static_cast<size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::unexpected(IoError::os(e));
    auto ready = co_await wait_ready(socket_, tcp::socket::wait_write, deadline);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
  }
}

asio::awaitable<std::expected<void, IoError>> TcpByteStream::flush(Deadline) { co_return std::expected<void, IoError>{}; }

asio::awaitable<std::expected<void, IoError>> TcpByteStream::shutdown() {
  // Closes the sending half only, so the peer's remaining bytes can still be read.
  if (::shutdown(socket_.native_handle(), SHUT_WR) != 0) co_return std::unexpected(IoError::os_last());
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<size_t, IoError>> TcpByteStream::write_vectored(
    std::span<const std::span<const uint8_t>> bufs, Deadline deadline) {
  std::vector<iovec> iov;
  iov.reserve(bufs.size());
  for (auto b : bufs) iov.push_back({const_cast<uint8_t*>(b.data()), b.size()});
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  for (;;) {
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
    // The count runs across the buffers in order: with 4 and 100 bytes given, 50 means the first
    // went out whole and 46 bytes of the second.
    if (n >= 0) co_return static_cast<size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::unexpected(IoError::os(e));
    auto ready = co_await wait_ready(socket_, tcp::socket::wait_write, deadline);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
  }
}

}  // namespace vyx_common
