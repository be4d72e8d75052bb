// The byte stream beneath a TCP message stream: plain TCP, a tunnel through
// a proxy, or a TLS client stream, each an implementation of ByteStream.
//
// Every operation that may wait takes a deadline and passes it down to its
// lowest readiness wait; one that runs into it returns deadline_elapsed()
// having consumed or written nothing further, so its caller may go on with
// the same stream later.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vyx_common/deadline.hpp"
#include "vyx_common/io_error.hpp"

namespace vyx_common {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads up to buf.size() bytes: the number read, 0 at the end of input.
  virtual boost::asio::awaitable<std::expected<size_t, IoError>> read(std::span<uint8_t> buf, Deadline deadline) = 0;
  // Offers bytes: the number accepted (0 when the stream can take none).
  virtual boost::asio::awaitable<std::expected<size_t, IoError>> write(std::span<const uint8_t> bytes,
                                                                       Deadline deadline) = 0;
  // Pushes out whatever the stream itself still buffers.
  virtual boost::asio::awaitable<std::expected<void, IoError>> flush(Deadline deadline) = 0;
  // Ends the sending direction.
  virtual boost::asio::awaitable<std::expected<void, IoError>> shutdown() = 0;
  // Offers several buffers in order: the number of bytes accepted.
  virtual boost::asio::awaitable<std::expected<size_t, IoError>> write_vectored(
      std::span<const std::span<const uint8_t>> bufs, Deadline deadline) = 0;
  virtual bool supports_vectored_write() const = 0;
};

// Plain TCP over a connected socket. Sends pass MSG_NOSIGNAL.
class TcpByteStream final : public ByteStream {
 public:
  // Puts the socket in non-blocking mode if it is not already.
  explicit TcpByteStream(boost::asio::ip::tcp::socket socket);

  boost::asio::awaitable<std::expected<size_t, IoError>> read(std::span<uint8_t> buf, Deadline deadline) override;
  boost::asio::awaitable<std::expected<size_t, IoError>> write(std::span<const uint8_t> bytes,
                                                               Deadline deadline) override;
  // The kernel buffers nothing of ours: nothing to do.
  boost::asio::awaitable<std::expected<void, IoError>> flush(Deadline deadline) override;
  boost::asio::awaitable<std::expected<void, IoError>> shutdown() override;
  boost::asio::awaitable<std::expected<size_t, IoError>> write_vectored(std::span<const std::span<const uint8_t>> bufs,
                                                                        Deadline deadline) override;
  bool supports_vectored_write() const override { return true; }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace vyx_common
