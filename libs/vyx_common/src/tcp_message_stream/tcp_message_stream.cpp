/*
 * Carries whole messages over a byte stream, optionally sealed with a key. Sending seals the
 * payload, frames it into the write buffer and flushes that buffer to the stream. Receiving
 * decodes frames from the read buffer and reads from the stream only when no complete frame is
 * left there. The flags readable_, end_seen_ and failed_ keep the reader's state between calls, so
 * a receive given up by its deadline can simply be repeated.
 */
#include "vyx_common/tcp_message_stream.hpp"

#include <cerrno>

namespace vyx_common {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

IoError codec_error(const CodecError& e) {
  ErrorKind kind = e.kind == CodecError::Kind::InvalidData    ? ErrorKind::InvalidData
                   : e.kind == CodecError::Kind::InvalidInput ? ErrorKind::InvalidInput
                                                              : ErrorKind::Other;
  return IoError::custom(kind, e.message);
}

// A wait given up by its deadline or by the caller's cancellation leaves the
// stream as it was; any other error fails the receive.
bool is_abandoned(const IoError& e) { return is_deadline_elapsed(e) || (e.is_os() && e.os_code == ECANCELED); }

}  // namespace

TcpMessageStream::TcpMessageStream(std::unique_ptr<ByteStream> stream, tcp::endpoint local_address,
                                   uint64_t send_timeout_ms)
    : stream_(std::move(stream)), local_address_(local_address), send_timeout_ms_(send_timeout_ms) {
  write_buffer_.reserve_free(kBufferCapacity);
  read_buffer_.reserve_free(kBufferCapacity);
}

std::expected<TcpMessageStream, IoError> TcpMessageStream::over_socket(tcp::socket socket, uint64_t send_timeout_ms) {
  boost::system::error_code ec;
  // Asked for before the socket is moved into the stream below.
  auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(IoError::os(ec.value()));
  return TcpMessageStream(std::make_unique<TcpByteStream>(std::move(socket)), local, send_timeout_ms);
}

asio::awaitable<std::expected<void, IoError>> TcpMessageStream::send_bytes(Bytes payload) {
  // Sealing comes before framing, so the frame encloses the sealed bytes and the receiver undoes
  // the two in reverse.
  if (key_) payload = seal_frame(*key_, payload);
  Deadline deadline;
  // A timeout of zero keeps the default Deadline. Otherwise one deadline spans the whole send,
  // including a flush of older bytes.
  if (send_timeout_ms_ != 0) deadline = deadline_after_ms(send_timeout_ms_);
  co_return co_await write_frame(std::move(payload), deadline);
}

asio::awaitable<std::expected<void, IoError>> TcpMessageStream::write_frame(Bytes payload, Deadline deadline) {
  // Bytes can remain here from a send that failed part way. They are flushed before more is added
  // once the threshold is reached, which limits the pile-up.
  if (write_buffer_.size() >= kFlushThreshold) {
    auto flushed = co_await flush_writer(deadline);
    if (!flushed) co_return flushed;
  }
  if (auto enc = encode_frame(codec_.raw, payload, write_buffer_); !enc) co_return std::unexpected(codec_error(enc.error()));
  co_return co_await flush_writer(deadline);
}

asio::awaitable<std::expected<void, IoError>> TcpMessageStream::flush_writer(Deadline deadline) {
  while (!write_buffer_.empty()) {
    auto n = co_await stream_->write(write_buffer_.bytes(), deadline);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Without this check a stream that accepts nothing would keep the loop spinning.
    if (*n == 0) co_return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write frame to transport"));
    // Only what the stream took is dropped. After an error the rest stays and goes out ahead of
    // the next frame, so frame boundaries hold.
    write_buffer_.consume(*n);
  }
  co_return co_await stream_->flush(deadline);
}

ReceiveResult TcpMessageStream::deliver(Bytes frame) {
  // A frame that does not open leaves the reader's flags alone: the next
  // receive goes on with the next frame.
  if (key_) {
    if (auto opened = open_sealed_frame(*key_, frame); !opened) return std::unexpected(codec_error(opened.error()));
  }
  return std::optional<Bytes>(std::move(frame));
}

asio::awaitable<ReceiveResult> TcpMessageStream::read_frame(Deadline deadline) {
  for (;;) {
    // The receive after a failure reports the end of the stream once and clears the flag; a later
    // call reads from the stream again.
    if (failed_) {
      readable_ = false;
      failed_ = false;
      co_return ReceiveResult(std::nullopt);
    }
    if (readable_) {
      auto frame = decode_frame(codec_, read_buffer_);
      if (!frame) {
        failed_ = true;
        co_return std::unexpected(codec_error(frame.error()));
      }
      // readable_ stays set, so the next call looks for another frame before reading. If one read
      // brings two and a half frames, two calls are served from the buffer and the third reads on.
      if (*frame) co_return deliver(std::move(**frame));
      if (end_seen_) {
        // An end between frames is a normal close; leftover bytes mean the stream ended inside a
        // frame.
        if (read_buffer_.empty()) {
          readable_ = false;
          co_return ReceiveResult(std::nullopt);
        }
        failed_ = true;
        co_return std::unexpected(IoError::other("bytes remaining on stream"));
      }
      readable_ = false;
    }
    // A full buffer grows geometrically, so one large frame is not copied
    // again for every read.
    if (read_buffer_.free_room() == 0) read_buffer_.prepare(64);
    auto room = read_buffer_.prepare(read_buffer_.free_room());
    auto n = co_await stream_->read(room, deadline);
    if (!n) {
      if (!is_abandoned(n.error())) failed_ = true;
      co_return std::unexpected(std::move(n.error()));
    }
    read_buffer_.commit(*n);
    if (*n == 0) {
      // A second empty read in a row is the end at once. The first one goes round again, so that
      // the bytes still buffered are judged by the decoder.
      if (end_seen_) co_return ReceiveResult(std::nullopt);
      end_seen_ = true;
    } else {
      end_seen_ = false;
    }
    readable_ = true;
  }
}

}  // namespace vyx_common
