#include "vyx_common/bytes_codec.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vyx_common {

namespace {

// Frames of at least this size may leave in their storage: below it a copy
// costs less than the fresh room a hand-out needs. It is also the room left
// behind after a hand-out, the size a stream starts with.
constexpr size_t kHandOutMin = 8192;

}  // namespace

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this == &other) return *this;
  plain_ = std::move(other.plain_);
  frame_ = std::exchange(other.frame_, Bytes());
  room_ = std::exchange(other.room_, nullptr);
  cap_ = std::exchange(other.cap_, 0);
  begin_ = std::exchange(other.begin_, 0);
  end_ = std::exchange(other.end_, 0);
  return *this;
}

void ByteBuffer::reallocate(size_t new_cap, Kind kind, std::span<const uint8_t> keep) {
  // `keep` may lie in the old storage: it is copied before that goes.
  if (kind == Kind::Frame) {
    Bytes fresh;
    fresh.reserve(new_cap);
    fresh.assign(keep.begin(), keep.end());
    fresh.resize(new_cap);
    plain_.reset();
    frame_ = std::move(fresh);
    room_ = frame_.data();
  } else {
    // Not value-initialised: the pages of the room stay unbacked until
    // bytes are read into them.
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(new_cap);
    if (!keep.empty()) std::memcpy(fresh.get(), keep.data(), keep.size());
    frame_ = Bytes();
    plain_ = std::move(fresh);
    room_ = plain_.get();
  }
  cap_ = new_cap;
  begin_ = 0;
  end_ = keep.size();
}

void ByteBuffer::reserve(size_t n, Kind kind) {
  if (free_room() >= n) return;
  if (capacity() - size() >= n) {
    // Enough room once the consumed front is reclaimed.
    std::memmove(room_, data(), size());
    end_ = size();
    begin_ = 0;
    return;
  }
  reallocate(size() + n, kind, bytes());
}

void ByteBuffer::reserve_free(size_t n) { reserve(n, frame_.empty() ? Kind::Plain : Kind::Frame); }

void ByteBuffer::reserve_frame(size_t n) { reserve(n, Kind::Frame); }

std::span<uint8_t> ByteBuffer::prepare(size_t n) {
  // A frame's room that grows stays one: the frame still arriving in it can
  // be handed out.
  const Kind kind = frame_.empty() ? Kind::Plain : Kind::Frame;
  if (free_room() < n && capacity() - size() < n)
    reallocate(std::max(size() + n, capacity() * 2), kind, bytes());
  reserve(n, kind);
  return {room_ + end_, n};
}

void ByteBuffer::commit(size_t n) { end_ += std::min(n, free_room()); }

void ByteBuffer::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void ByteBuffer::consume(size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

Bytes ByteBuffer::take_front(size_t n) {
  n = std::min(n, size());
  if (frame_.empty() || begin_ != 0 || n < kHandOutMin || n < capacity() / 2) {
    Bytes out(data(), data() + n);
    consume(n);
    return out;
  }
  // What follows moves to a room of the size a stream starts with; it grows
  // again only as bytes arrive.
  Bytes out = std::move(frame_);
  const size_t rest = size() - n;
  reallocate(std::max(rest, kHandOutMin), Kind::Plain, {out.data() + n, rest});
  out.resize(n);
  return out;
}

namespace {

constexpr size_t kMaxReserveAhead = 0x40000;

// Header bytes for a payload length, or 0 when it does not fit.
size_t header_for(size_t n, uint8_t (&out)[4]) {
  size_t width;
  if (n <= 0x3F) width = 1;
  else if (n <= 0x3FFF) width = 2;
  else if (n <= 0x3FFFFF) width = 3;
  else if (n <= kMaxFramePayload) width = 4;
  else return 0;
  uint32_t h = (static_cast<uint32_t>(n) << 2) | static_cast<uint32_t>(width - 1);
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return width;
}

template <class Out, class Append>
std::expected<void, CodecError> encode_into(bool raw, std::span<const uint8_t> payload, Out& out, Append append) {
  if (raw) {
    append(out, payload);
    return {};
  }
  uint8_t header[4];
  size_t width = header_for(payload.size(), header);
  if (width == 0) return std::unexpected(CodecError{CodecError::Kind::InvalidInput, "Overflow"});
  append(out, std::span<const uint8_t>(header, width));
  append(out, payload);
  return {};
}

void init_sodium() {
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce_for(uint64_t seq) {
  std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  for (size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(seq >> (8 * i));
  return nonce;
}

}  // namespace

std::expected<std::optional<Bytes>, CodecError> decode_frame(FrameCodec& codec, ByteBuffer& buf) {
  if (codec.raw) {
    if (buf.empty()) return std::optional<Bytes>{};
    return std::optional<Bytes>(buf.take_front(buf.size()));
  }
  if (!codec.pending_length) {
    if (buf.empty()) return std::optional<Bytes>{};
    size_t width = (buf.data()[0] & 3) + 1;
    if (buf.size() < width) return std::optional<Bytes>{};
    uint32_t h = 0;
    for (size_t i = 0; i < width; ++i) h |= static_cast<uint32_t>(buf.data()[i]) << (8 * i);
    size_t n = h >> 2;
    if (n > codec.max_payload_length)
      return std::unexpected(CodecError{CodecError::Kind::InvalidData, "Too big packet"});
    buf.consume(width);
    size_t missing = n > buf.size() ? n - buf.size() : 0;
    const size_t ahead = std::min(missing, kMaxReserveAhead);
    if (n >= kHandOutMin) buf.reserve_frame(ahead);
    else buf.reserve_free(ahead);
    codec.pending_length = n;
  }
  size_t n = *codec.pending_length;
  if (buf.size() < n) return std::optional<Bytes>{};
  codec.pending_length.reset();
  return std::optional<Bytes>(buf.take_front(n));
}

std::expected<void, CodecError> encode_frame(bool raw, std::span<const uint8_t> payload, ByteBuffer& out) {
  return encode_into(raw, payload, out, [](ByteBuffer& o, std::span<const uint8_t> b) { o.append(b); });
}

std::expected<void, CodecError> encode_frame(bool raw, std::span<const uint8_t> payload, Bytes& out) {
  return encode_into(raw, payload, out,
                     [](Bytes& o, std::span<const uint8_t> b) { o.insert(o.end(), b.begin(), b.end()); });
}

StreamKey::~StreamKey() { sodium_memzero(key.data(), key.size()); }

Bytes seal_frame(StreamKey& key, std::span<const uint8_t> payload) {
  init_sodium();
  ++key.send_seq;
  auto nonce = nonce_for(key.send_seq);
  Bytes out(payload.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(out.data(), payload.data(), payload.size(), nonce.data(), key.key.data());
  return out;
}

std::expected<void, CodecError> open_sealed_frame(StreamKey& key, Bytes& frame) {
  if (frame.size() <= 1) return {};
  init_sodium();
  ++key.recv_seq;
  auto nonce = nonce_for(key.recv_seq);
  if (frame.size() < crypto_secretbox_MACBYTES)
    return std::unexpected(CodecError{CodecError::Kind::Other, "decryption error"});
  // In place: the box is checked before any byte is written, so a frame that
  // does not open stays as it arrived.
  if (crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(), key.key.data()) != 0)
    return std::unexpected(CodecError{CodecError::Kind::Other, "decryption error"});
  frame.resize(frame.size() - crypto_secretbox_MACBYTES);
  return {};
}

}  // namespace vyx_common
