// The TCP kind of message stream: each message one frame of the frame codec
// over a ByteStream, sealed when a stream key is installed.
//
// Receiving keeps its state in the stream (read buffer, pending frame length,
// the end-seen, readable and failed flags), so a receive abandoned at any
// wait, or run into its deadline, loses no byte: the next receive goes on
// from there. A frame is appended to the write buffer whole before any of it
// is written, and the buffer is written out ahead of the next frame, so the
// peer never sees a partial frame followed by another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "vyx_common/byte_stream.hpp"
#include "vyx_common/bytes_codec.hpp"
#include "vyx_common/deadline.hpp"
#include "vyx_common/io_error.hpp"

namespace vyx_common {

// One receive: a payload (opened when the stream holds a key), an error, or
// nullopt for the end of the stream.
using ReceiveResult = std::expected<std::optional<Bytes>, IoError>;

class TcpMessageStream {
 public:
  static constexpr size_t kBufferCapacity = 8192;
  // A write buffer holding this much is written out before a frame is added.
  static constexpr size_t kFlushThreshold = 8192;

  // Takes the connected byte stream and the local address of its connection.
  // Every TCP stream of the service has no send time-out (0).
  TcpMessageStream(std::unique_ptr<ByteStream> stream, boost::asio::ip::tcp::endpoint local_address,
                   uint64_t send_timeout_ms = 0);
  // Over a connected plain TCP socket; fails when its local address cannot
  // be read.
  static std::expected<TcpMessageStream, IoError> over_socket(boost::asio::ip::tcp::socket socket,
                                                              uint64_t send_timeout_ms = 0);

  TcpMessageStream(TcpMessageStream&&) = default;
  TcpMessageStream& operator=(TcpMessageStream&&) = default;

  const boost::asio::ip::tcp::endpoint& local_address() const { return local_address_; }
  uint64_t send_timeout_ms() const { return send_timeout_ms_; }
  ByteStream& byte_stream() { return *stream_; }

  // No part of the service installs a key; tests do, through this.
  void install_key_for_testing(StreamKey key) { key_.emplace(std::move(key)); }
  bool has_key() const { return key_.has_value(); }

  // The largest frame payload a receive takes (sealed size when keyed); a
  // header announcing more is "Too big packet" as soon as it is read, before
  // any room is made for it. Unset, only the header's own limit applies.
  void set_max_payload_length(size_t max_payload) { codec_.max_payload_length = max_payload; }

  // Seals the payload when a key is installed and sends it as one frame
  // under the send time-out. Errors: "Overflow" (payload above 0x3FFFFFFF
  // bytes, nothing queued), "failed to write frame to transport" (the byte
  // stream took 0 bytes), "deadline has elapsed", or the byte stream's own.
  boost::asio::awaitable<std::expected<void, IoError>> send_bytes(Bytes payload);

  // The next frame's payload, nullopt at the end of the stream. Errors:
  // the byte stream's read error, "Too big packet", "bytes remaining on
  // stream" (input ended inside a frame) and "decryption error"; after any
  // but the last, the next receive reports the end of the stream once.
  // A deadline that passes returns deadline_elapsed() and changes nothing.
  boost::asio::awaitable<ReceiveResult> read_frame(Deadline deadline = std::nullopt);

 private:
  boost::asio::awaitable<std::expected<void, IoError>> write_frame(Bytes payload, Deadline deadline);
  boost::asio::awaitable<std::expected<void, IoError>> flush_writer(Deadline deadline);
  ReceiveResult deliver(Bytes frame);

  FrameCodec codec_;
  ByteBuffer write_buffer_;
  ByteBuffer read_buffer_;
  bool end_seen_ = false;
  bool readable_ = false;
  bool failed_ = false;
  std::unique_ptr<ByteStream> stream_;
  std::optional<StreamKey> key_;
  boost::asio::ip::tcp::endpoint local_address_;
  uint64_t send_timeout_ms_ = 0;
};

}  // namespace vyx_common
