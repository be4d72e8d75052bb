// Whole-buffer reads and writes over a ByteStream under one deadline, for
// the proxy handshakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <span>

#include "vyx_common/byte_stream.hpp"
#include "vyx_common/bytes_codec.hpp"

namespace vyx_common {

// Writes every byte, then flushes. A stream that takes nothing fails with
// "failed to write whole buffer".
boost::asio::awaitable<std::expected<void, IoError>> write_all(ByteStream& s, std::span<const uint8_t> bytes,
                                                               Deadline deadline);
// Reads exactly buf.size() bytes; the end of input first is UnexpectedEof.
boost::asio::awaitable<std::expected<void, IoError>> read_exact(ByteStream& s, std::span<uint8_t> buf,
                                                                Deadline deadline);

// A byte stream that yields `prefix` (bytes already read behind a proxy's
// reply) before reading on from `inner`.
class PrefixedByteStream final : public ByteStream {
 public:
  PrefixedByteStream(std::unique_ptr<ByteStream> inner, Bytes prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  boost::asio::awaitable<std::expected<size_t, IoError>> read(std::span<uint8_t> buf, Deadline deadline) override;
  boost::asio::awaitable<std::expected<size_t, IoError>> write(std::span<const uint8_t> bytes,
                                                               Deadline deadline) override {
    return inner_->write(bytes, deadline);
  }
  boost::asio::awaitable<std::expected<void, IoError>> flush(Deadline deadline) override {
    return inner_->flush(deadline);
  }
  boost::asio::awaitable<std::expected<void, IoError>> shutdown() override { return inner_->shutdown(); }
  boost::asio::awaitable<std::expected<size_t, IoError>> write_vectored(std::span<const std::span<const uint8_t>> bufs,
                                                                        Deadline deadline) override {
    return inner_->write_vectored(bufs, deadline);
  }
  bool supports_vectored_write() const override { return inner_->supports_vectored_write(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  Bytes prefix_;
  size_t taken_ = 0;
};

// A byte stream: nothing further to add in front.
std::unique_ptr<ByteStream> with_prefix(std::unique_ptr<ByteStream> inner, Bytes prefix);

}  // namespace vyx_common
