#include "ipc/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "ipc/messages/data_json.hpp"
#include "vyx_common/utf8.hpp"

namespace corvane::ipc {

using common::ErrorKind;
using common::IoError;
using common::UniqueFd;
using messages::Data;
using messages::read_data_from_json;
using messages::write_data;

namespace {

IoError codec_error(const vyx_common::CodecError& e) {
  ErrorKind kind = e.kind == vyx_common::CodecError::Kind::InvalidData    ? ErrorKind::InvalidData
                   : e.kind == vyx_common::CodecError::Kind::InvalidInput ? ErrorKind::InvalidInput
                                                                          : ErrorKind::Other;
  return IoError::custom(kind, e.message);
}

}  // namespace

IoError reset_by_peer() { return IoError::custom(ErrorKind::ConnectionReset, "reset by the peer"); }

IpcConnection::IpcConnection(asio::posix::stream_descriptor stream) : stream_(std::move(stream)) {
  write_buffer_.reserve_free(kBufferReserve);
  read_buffer_.reserve_free(kBufferReserve);
}

std::expected<IpcConnection, IoError> IpcConnection::open(asio::any_io_executor ex, UniqueFd fd) {
  auto stream = register_descriptor(std::move(ex), std::move(fd));
  if (!stream) return std::unexpected(std::move(stream.error()));
  return IpcConnection(std::move(*stream));
}

// Not a coroutine: a coroutine would hold the reference until it is awaited.
asio::awaitable<std::expected<void, IoError>> IpcConnection::send(const Data& message) {
  std::string text;
  text.reserve(messages::kMessageTextReserve);
  write_data(text, message);
  return send_payload(std::move(text));
}

asio::awaitable<std::expected<void, IoError>> IpcConnection::send_payload(std::string payload) {
  if (write_buffer_.size() >= kBackpressureBoundary) {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
  }
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  if (auto enc = vyx_common::encode_frame(false, bytes, write_buffer_); !enc)
    co_return std::unexpected(codec_error(enc.error()));
  co_return co_await flush();
}

asio::awaitable<std::expected<void, IoError>> IpcConnection::send_encoded(
    std::shared_ptr<const vyx_common::Bytes> frame) {
  if (write_buffer_.size() >= kBackpressureBoundary) {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
  }
  write_buffer_.append(*frame);
  co_return co_await flush();
}

asio::awaitable<std::expected<void, IoError>> IpcConnection::flush() {
  while (!write_buffer_.empty()) {
    ssize_t n = ::send(stream_.native_handle(), write_buffer_.data(), write_buffer_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      write_buffer_.consume(static_cast<size_t>(n));
      continue;
    }
    if (n == 0)
      co_return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write frame to transport"));
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::unexpected(IoError::os(e));
    auto ready = co_await wait_ready(stream_, asio::posix::descriptor_base::wait_write, std::nullopt);
    if (!ready) co_return std::unexpected(ready.error());
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<std::optional<vyx_common::Bytes>, IoError>> IpcConnection::read_frame(Deadline deadline) {
  using Result = std::expected<std::optional<vyx_common::Bytes>, IoError>;
  for (;;) {
    if (errored_) {
      readable_ = false;
      errored_ = false;
      co_return Result(std::nullopt);
    }
    if (readable_) {
      auto frame = vyx_common::decode_frame(codec_, read_buffer_);
      if (!frame) {
        errored_ = true;
        co_return std::unexpected(codec_error(frame.error()));
      }
      if (*frame) co_return Result(std::move(*frame));
      if (at_eof_) {
        if (read_buffer_.empty()) {
          readable_ = false;
          co_return Result(std::nullopt);
        }
        errored_ = true;
        co_return std::unexpected(IoError::other("bytes remaining on stream"));
      }
      readable_ = false;
    }
    // A full buffer grows geometrically: growing it by the few bytes the
    // next read needs would copy the whole buffer again for every read, and
    // one large frame would keep the only thread busy for minutes.
    if (read_buffer_.free_room() == 0) read_buffer_.prepare(64);
    auto room = read_buffer_.prepare(read_buffer_.free_room());
    ssize_t n = ::recv(stream_.native_handle(), room.data(), room.size(), 0);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        auto ready = co_await wait_ready(stream_, asio::posix::descriptor_base::wait_read, deadline);
        if (!ready) {
          // A passed deadline leaves the connection as it was.
          if (!is_deadline_elapsed(ready.error())) errored_ = true;
          co_return std::unexpected(ready.error());
        }
        continue;
      }
      errored_ = true;
      co_return std::unexpected(IoError::os(e));
    }
    read_buffer_.commit(static_cast<size_t>(n));
    if (n == 0) {
      if (at_eof_) co_return Result(std::nullopt);
      at_eof_ = true;
    } else {
      at_eof_ = false;
    }
    readable_ = true;
  }
}

std::optional<Data> decode_data_frame(const vyx_common::Bytes& payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!vyx_common::valid_utf8(text)) return std::nullopt;
  auto message = read_data_from_json(text);
  if (!message) return std::nullopt;
  return std::move(*message);
}

asio::awaitable<std::expected<std::optional<Data>, IoError>> IpcConnection::next_until(Deadline deadline) {
  auto frame = co_await read_frame(deadline);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  if (!*frame) co_return std::unexpected(reset_by_peer());
  co_return decode_data_frame(**frame);
}

asio::awaitable<std::expected<std::optional<Data>, IoError>> IpcConnection::next() {
  co_return co_await next_until(std::nullopt);
}

asio::awaitable<std::expected<std::optional<Data>, IoError>> IpcConnection::next_timeout(uint64_t timeout_ms) {
  co_return co_await next_until(deadline_after_ms(timeout_ms));
}

asio::awaitable<std::expected<IpcConnection, IoError>> connect_with_timeout(std::string path, uint64_t timeout_ms) {
  auto fd = co_await connect_unix(std::move(path), deadline_after_ms(timeout_ms));
  if (!fd) co_return std::unexpected(std::move(fd.error()));
  auto ex = co_await asio::this_coro::executor;
  co_return IpcConnection::open(ex, std::move(*fd));
}

}  // namespace corvane::ipc
