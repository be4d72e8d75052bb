/*
 * Turns single stream reads and writes, which may move only part of the data, into whole-buffer
 * transfers, and lets bytes already taken from a stream be read again ahead of the rest.
 */
#include "vyx_common/tunnel_io.hpp"

#include <algorithm>
#include <cstring>

namespace vyx_common {

namespace asio = boost::asio;

// Flushes at the end, even when there was nothing to write. The same deadline goes to each call.
asio::awaitable<std::expected<void, IoError>> write_all(ByteStream& s, std::span<const uint8_t> bytes,
                                                        Deadline deadline) {
  while (!bytes.empty()) {
    auto n = co_await s.write(bytes, deadline);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A write that takes nothing would leave bytes unchanged and loop forever, so it counts as an
    // error.
    if (*n == 0) co_return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*n);
  }
  co_return co_await s.flush(deadline);
}

// An empty buf succeeds without touching the stream. If the stream ends early, the bytes read so
// far are in buf but their number is not reported.
asio::awaitable<std::expected<void, IoError>> read_exact(ByteStream& s, std::span<uint8_t> buf, Deadline deadline) {
  while (!buf.empty()) {
    auto n = co_await s.read(buf, deadline);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(IoError::custom(ErrorKind::UnexpectedEof, "early eof"));
    buf = buf.subspan(*n);
  }
  co_return std::expected<void, IoError>{};
}

// Serves the prefix before touching inner_ and never mixes both in one read. With a prefix of 5
// and a buf of 3, reads return 3, then 2, then whatever inner_ gives. Once used up, the prefix
// memory is released.
asio::awaitable<std::expected<size_t, IoError>> PrefixedByteStream::read(std::span<uint8_t> buf, Deadline deadline) {
  if (taken_ < prefix_.size() && !buf.empty()) {
    size_t n = std::min(buf.size(), prefix_.size() - taken_);
    std::memcpy(buf.data(), prefix_.data() + taken_, n);
    taken_ += n;
    if (taken_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      taken_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->read(buf, deadline);
}

// With no prefix the inner stream comes back as it is, without a wrapper.
std::unique_ptr<ByteStream> with_prefix(std::unique_ptr<ByteStream> inner, Bytes prefix) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedByteStream>(std::move(inner), std::move(prefix));
}

}  // namespace vyx_common
