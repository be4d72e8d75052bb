// One framed connection of the local IPC channels, the same type on both
// ends: each Data message is one frame of the length-prefixed codec whose
// payload is the message's compact JSON text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ipc/messages/data.hpp"
#include "ipc/socket.hpp"
#include "vyx_common/bytes_codec.hpp"
#include "vyx_common/deadline.hpp"
#include "vyx_common/io_error.hpp"
#include "vyx_common/unique_fd.hpp"

namespace corvane::ipc {

namespace asio = boost::asio;

// The error a connection reports once its peer has closed.
vyx_common::IoError reset_by_peer();

class IpcConnection {
 public:
  // Both buffers start with room for 8192 bytes, so small messages need no
  // allocation for framing; a write buffer holding 8192 bytes or more is
  // written out before another frame is added.
  static constexpr size_t kBufferReserve = 8192;
  static constexpr size_t kBackpressureBoundary = 8192;
  // The largest payload either end reads: a header announcing more is "Too
  // big packet" and ends the connection before any of it is read. The
  // largest message a channel needs is a hand-over (SyncConfig) of two
  // records that each fit their 8 MiB files, as the fit check counts them:
  // every field at least at the TOML text of its value as held in memory.
  // A value's JSON is at most twice that text: `"`, `\`, tab and newline go
  // raw into a TOML literal string and take two bytes in JSON; every other
  // character costs JSON no more (controls and DEL are escaped at least as
  // long in TOML, non-ASCII is raw in both, keys are quoted alike), a byte
  // array element is "n," against "n, ", and an entry's ":" and "," match
  // its " = " and line end. One line counts two values: the file holds the
  // id only sealed, as `enc_id`, and counts the larger of the id and the
  // `enc_id` sent, while the JSON carries both; so `Config` takes up to
  // 2 x 2 x 8 MiB and `Config2` 2 x 8 MiB. 4 KiB more hold the message's
  // own keys and brackets. The other messages of the main channel carry a
  // part of one record or less (options, proxy, key pair, named settings,
  // the trusted devices' JSON of at most 1 MiB, the codec configuration it
  // was sent). Far above a real hand-over of about 1 KiB, but two records
  // the files hold may need it.
  static constexpr size_t kMaxPayload = (48u << 20) + 4096;

  // Takes a connected, non-blocking stream socket and registers it with the
  // runtime; when that fails the error, and the socket is closed.
  static std::expected<IpcConnection, vyx_common::IoError> open(asio::any_io_executor ex, vyx_common::UniqueFd fd);
  IpcConnection(IpcConnection&&) = default;
  IpcConnection& operator=(IpcConnection&&) = default;

  int native_handle() { return stream_.native_handle(); }

  // Writes one message as one frame. The message is turned into the frame's
  // text before this returns, so the awaitable keeps no reference to it.
  asio::awaitable<std::expected<void, vyx_common::IoError>> send(const messages::Data& message);
  // Writes one frame holding the given payload.
  asio::awaitable<std::expected<void, vyx_common::IoError>> send_payload(std::string payload);
  // Writes a frame already encoded (header and payload) as it is.
  asio::awaitable<std::expected<void, vyx_common::IoError>> send_encoded(std::shared_ptr<const vyx_common::Bytes> frame);

  // The next message; nullopt for a frame that holds no valid message (not
  // UTF-8, or not a Data message), which is consumed.
  asio::awaitable<std::expected<std::optional<messages::Data>, vyx_common::IoError>> next();
  // The same under a time limit; "deadline has elapsed" when it passes first.
  // A frame already buffered is returned even with a limit of 0.
  asio::awaitable<std::expected<std::optional<messages::Data>, vyx_common::IoError>> next_timeout(uint64_t timeout_ms);

  // The next frame's payload; nullopt at the end of the stream.
  asio::awaitable<std::expected<std::optional<vyx_common::Bytes>, vyx_common::IoError>> read_frame(vyx_common::Deadline deadline);

 private:
  using FrameResult = std::expected<std::optional<vyx_common::Bytes>, vyx_common::IoError>;
  using NextResult = std::expected<std::optional<messages::Data>, vyx_common::IoError>;

  asio::awaitable<std::expected<void, vyx_common::IoError>> flush();
  explicit IpcConnection(asio::posix::stream_descriptor stream);
  asio::awaitable<std::expected<std::optional<messages::Data>, vyx_common::IoError>> next_until(vyx_common::Deadline deadline);
  // What the buffer and, with `may_read`, reads that need no wait give;
  // nullopt when more bytes must arrive first, or, with `one_read`, right
  // after a read that took some.
  std::optional<FrameResult> poll_frame(bool may_read, bool one_read);
  std::optional<NextResult> poll_next(bool may_read);
  std::span<uint8_t> read_room();
  // Takes n bytes read into a room of `room` bytes; true at the end of the
  // stream (a second read in a row that found it).
  bool commit_read(size_t n, size_t room);
  bool take_sync_read_request();

  asio::posix::stream_descriptor stream_;
  vyx_common::FrameCodec codec_;
  vyx_common::ByteBuffer write_buffer_;
  vyx_common::ByteBuffer read_buffer_;
  bool at_eof_ = false;
  bool readable_ = false;
  bool errored_ = false;
  // The last read left the socket empty: the next one waits for readiness
  // first instead of trying a read that fails.
  bool drained_ = false;
};

// Decodes one frame payload as a Data message (nullopt when it is not one).
std::optional<messages::Data> decode_data_frame(const vyx_common::Bytes& payload);

// Connects to a socket path under a time limit.
asio::awaitable<std::expected<IpcConnection, vyx_common::IoError>> connect_with_timeout(std::string path,
                                                                                        uint64_t timeout_ms);

}  // namespace corvane::ipc
