#include "ipc/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "ipc/messages/data_json.hpp"
#include "vyx_common/settings_file.hpp"
#include "vyx_common/utf8.hpp"

namespace corvane::ipc {

using vyx_common::ErrorKind;
using vyx_common::IoError;
using vyx_common::UniqueFd;
using messages::Data;
using messages::read_data_from_json;
using messages::write_data;
using vyx_common::Deadline;
using vyx_common::deadline_after_ms;
using vyx_common::is_deadline_elapsed;
using vyx_common::wait_ready;
namespace data = messages::data;

namespace {

// Two records of the largest file as JSON: Config at most four times it
// (its id and enc_id share one line of the file), Config2 twice.
static_assert(IpcConnection::kMaxPayload == (4 + 2) * vyx_common::kMaxSettingsFileBytes + 4096);

IoError codec_error(const vyx_common::CodecError& e) {
  ErrorKind kind = e.kind == vyx_common::CodecError::Kind::InvalidData    ? ErrorKind::InvalidData
                   : e.kind == vyx_common::CodecError::Kind::InvalidInput ? ErrorKind::InvalidInput
                                                                          : ErrorKind::Other;
  return IoError::custom(kind, e.message);
}

// One send that does not wait: the bytes the socket took, 0 when it would
// block, or the error that ends the connection.
std::expected<size_t, IoError> send_now(int fd, const void* bytes, size_t size) {
  for (;;) {
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write frame to transport"));
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return size_t{0};
    return std::unexpected(IoError::os(e));
  }
}

}  // namespace

IoError reset_by_peer() { return IoError::custom(ErrorKind::ConnectionReset, "reset by the peer"); }

IpcConnection::IpcConnection(asio::posix::stream_descriptor stream) : stream_(std::move(stream)) {
  codec_.max_payload_length = kMaxPayload;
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
  std::span<const uint8_t> rest(*frame);
  // Nothing queued before it: the frame goes out from where it is kept, and
  // only what the socket does not take now is copied.
  while (write_buffer_.empty() && !rest.empty()) {
    auto sent = send_now(stream_.native_handle(), rest.data(), rest.size());
    if (!sent) co_return std::unexpected(sent.error());
    if (*sent == 0) break;
    rest = rest.subspan(*sent);
  }
  if (rest.empty()) co_return std::expected<void, IoError>{};
  write_buffer_.append(rest);
  co_return co_await flush();
}

asio::awaitable<std::expected<void, IoError>> IpcConnection::flush() {
  while (!write_buffer_.empty()) {
    auto sent = send_now(stream_.native_handle(), write_buffer_.data(), write_buffer_.size());
    if (!sent) co_return std::unexpected(sent.error());
    if (*sent > 0) {
      write_buffer_.consume(*sent);
      continue;
    }
    auto ready = co_await wait_ready(stream_, asio::posix::descriptor_base::wait_write, std::nullopt);
    if (!ready) co_return std::unexpected(ready.error());
  }
  co_return std::expected<void, IoError>{};
}

std::span<uint8_t> IpcConnection::read_room() {
  // A full buffer grows geometrically: growing it by the few bytes the
  // next read needs would copy the whole buffer again for every read, and
  // one large frame would keep the only thread busy for minutes.
  if (read_buffer_.free_room() == 0) read_buffer_.prepare(64);
  return read_buffer_.prepare(read_buffer_.free_room());
}

bool IpcConnection::commit_read(size_t n, size_t room) {
  read_buffer_.commit(n);
  drained_ = n < room;
  if (n == 0) {
    if (at_eof_) return true;
    at_eof_ = true;
  } else {
    at_eof_ = false;
  }
  readable_ = true;
  return false;
}

std::optional<IpcConnection::FrameResult> IpcConnection::poll_frame(bool may_read, bool one_read) {
  for (;;) {
    if (errored_) {
      readable_ = false;
      errored_ = false;
      return FrameResult(std::nullopt);
    }
    if (readable_) {
      auto frame = vyx_common::decode_frame(codec_, read_buffer_);
      if (!frame) {
        errored_ = true;
        return FrameResult(std::unexpect, codec_error(frame.error()));
      }
      if (*frame) return FrameResult(std::move(*frame));
      if (at_eof_) {
        if (read_buffer_.empty()) {
          readable_ = false;
          return FrameResult(std::nullopt);
        }
        errored_ = true;
        return FrameResult(std::unexpect, IoError::other("bytes remaining on stream"));
      }
      readable_ = false;
    }
    if (!may_read) return std::nullopt;
    auto room = read_room();
    ssize_t n = ::recv(stream_.native_handle(), room.data(), room.size(), 0);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        drained_ = true;
        return std::nullopt;
      }
      errored_ = true;
      return FrameResult(std::unexpect, IoError::os(e));
    }
    if (commit_read(static_cast<size_t>(n), room.size())) return FrameResult(std::nullopt);
    if (one_read) return std::nullopt;
  }
}

asio::awaitable<std::expected<std::optional<vyx_common::Bytes>, IoError>> IpcConnection::read_frame(Deadline deadline) {
  for (;;) {
    if (auto frame = poll_frame(true, false)) co_return std::move(*frame);
    auto ready = co_await wait_ready(stream_, asio::posix::descriptor_base::wait_read, deadline);
    if (!ready) {
      // A passed deadline leaves the connection as it was.
      if (!is_deadline_elapsed(ready.error())) errored_ = true;
      co_return std::unexpected(ready.error());
    }
  }
}

std::optional<Data> decode_data_frame(const vyx_common::Bytes& payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!vyx_common::valid_utf8(text)) return std::nullopt;
  auto message = read_data_from_json(text);
  if (!message) return std::nullopt;
  return std::move(*message);
}

bool IpcConnection::take_sync_read_request() {
  // Every client asks for the records with the same bytes, the ones the
  // writer makes of the request; taking them as they are spares the copy,
  // the UTF-8 check and the reader on the service's busiest path. Any other
  // form of the request goes the ordinary way.
  static const vyx_common::Bytes request = [] {
    const std::string text = write_data(Data(data::SyncConfig{}));
    vyx_common::Bytes frame;
    (void)vyx_common::encode_frame(false, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                   frame);
    return frame;
  }();
  if (codec_.raw || codec_.pending_length || read_buffer_.size() < request.size() ||
      codec_.max_payload_length < request.size() ||
      std::memcmp(read_buffer_.data(), request.data(), request.size()) != 0)
    return false;
  read_buffer_.consume(request.size());
  return true;
}

std::optional<IpcConnection::NextResult> IpcConnection::poll_next(bool may_read) {
  for (;;) {
    if (readable_ && !errored_ && take_sync_read_request()) return NextResult(Data(data::SyncConfig{}));
    auto frame = poll_frame(may_read, true);
    if (frame) {
      if (!*frame) return NextResult(std::unexpect, std::move(frame->error()));
      if (!**frame) return NextResult(std::unexpect, reset_by_peer());
      return NextResult(decode_data_frame(***frame));
    }
    // Bytes came in: look at the buffer again, else wait for more.
    if (!readable_) return std::nullopt;
  }
}

asio::awaitable<std::expected<std::optional<Data>, IoError>> IpcConnection::next_until(Deadline deadline) {
  for (;;) {
    if (auto next = poll_next(true)) co_return std::move(*next);
    auto ready = co_await wait_ready(stream_, asio::posix::descriptor_base::wait_read, deadline);
    if (!ready) {
      // A passed deadline leaves the connection as it was.
      if (!is_deadline_elapsed(ready.error())) errored_ = true;
      co_return std::unexpected(ready.error());
    }
  }
}

asio::awaitable<std::expected<std::optional<Data>, IoError>> IpcConnection::next() {
  for (;;) {
    if (auto next = poll_next(!drained_)) co_return std::move(*next);
    // Without a time limit the runtime's own read waits: it reads as soon as
    // the socket is readable, without re-arming the readiness wait first.
    auto room = read_room();
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::eof) {
      errored_ = true;
      co_return std::unexpected(IoError::os(ec.value()));
    }
    if (commit_read(ec ? 0 : n, room.size())) co_return std::unexpected(reset_by_peer());
  }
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
