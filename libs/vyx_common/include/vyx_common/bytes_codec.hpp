// Length-prefixed frames, shared by the IPC channel and the TCP message
// stream, and the sealing of frame payloads with a per-stream key.
//
// Frame header: 1 to 4 bytes, little endian, holding
// (payload length << 2) | (header bytes - 1). The writer takes the shortest
// width (up to 63, 0x3FFF, 0x3FFFFF, 0x3FFFFFFF bytes); the reader accepts
// any width for any length it can hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vyx_common {

using Bytes = std::vector<uint8_t>;

struct CodecError {
  enum class Kind { InvalidData, InvalidInput, Other };
  Kind kind;
  std::string message;
};

// A byte buffer consumed from the front and filled at the back: the read
// buffer of a stream. To read into it: `auto room = buf.prepare(n);`, read
// up to room.size() bytes into room.data(), then `buf.commit(got)`.
//
// Room is allocated for overwrite: no byte of it is written before bytes
// arrive, so an idle stream's room holds no memory pages. The one exception
// is a room made for a frame announced by its header (reserve_frame): it is a
// Bytes vector, so the frame can leave in it without a copy, and a vector's
// room is written with zeros when it is made.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(std::span<const uint8_t> bytes) { append(bytes); }
  ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  const uint8_t* data() const { return room_ + begin_; }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }
  // Allocated bytes, and how many of them lie free after the data.
  size_t capacity() const { return cap_; }
  size_t free_room() const { return cap_ - end_; }

  void append(std::span<const uint8_t> bytes);
  // Drops n bytes from the front (at most size()).
  void consume(size_t n);
  // Removes the first n bytes (at most size()) and returns them. At least
  // 8 KiB that start a room made by reserve_frame (or grown from one) and
  // fill at least half of it are not copied: the storage itself is handed
  // out, and what follows them moves to a new room of 8 KiB (or of their
  // size).
  Bytes take_front(size_t n);
  // Makes room for at least n more bytes without allocating beyond that.
  void reserve_free(size_t n);
  // The same for the rest of a frame of 8 KiB or more whose header has been
  // taken: a room made for it is one the frame can be handed out in.
  void reserve_frame(size_t n);
  // Room for n more bytes, growing geometrically.
  std::span<uint8_t> prepare(size_t n);
  void commit(size_t n);
  void clear() { begin_ = end_ = 0; }

 private:
  enum class Kind { Plain, Frame };
  void reserve(size_t n, Kind kind);
  // Replaces the storage by a room of new_cap bytes that starts with `keep`.
  void reallocate(size_t new_cap, Kind kind, std::span<const uint8_t> keep);
  // Exactly one of them holds the storage, or neither while there is none.
  std::unique_ptr<uint8_t[]> plain_;
  Bytes frame_;
  uint8_t* room_ = nullptr;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

struct FrameCodec {
  // Payload length of a header already taken whose payload has not fully
  // arrived.
  std::optional<size_t> pending_length;
  size_t max_payload_length = std::numeric_limits<size_t>::max();
  // Raw mode: frames carry no header; whatever arrived is one frame.
  bool raw = false;
};

// Largest payload a header can announce.
inline constexpr size_t kMaxFramePayload = 0x3FFFFFFF;

// One frame cut off the front of `buf`, or nullopt when more bytes are
// needed. A length above max_payload_length is "Too big packet" (invalid
// data) and consumes nothing. At most 0x40000 bytes are reserved ahead for
// an announced payload; the buffer grows further only as bytes arrive.
std::expected<std::optional<Bytes>, CodecError> decode_frame(FrameCodec& codec, ByteBuffer& buf);

// Appends header and payload (payload alone in raw mode). A payload above
// kMaxFramePayload is "Overflow" (invalid input) and appends nothing.
std::expected<void, CodecError> encode_frame(bool raw, std::span<const uint8_t> payload, ByteBuffer& out);
std::expected<void, CodecError> encode_frame(bool raw, std::span<const uint8_t> payload, Bytes& out);

// Key of the secret-key box of one stream, with one sequence number per
// direction. Both ends start from the same key and counters; the nonce is
// the sequence number (8 bytes little endian) followed by 16 zero bytes.
// The key bytes are wiped when the value goes.
struct StreamKey {
  std::array<uint8_t, 32> key{};
  uint64_t send_seq = 0;  // last payload sealed
  uint64_t recv_seq = 0;  // last payload opened (failed attempts count)

  StreamKey() = default;
  explicit StreamKey(const std::array<uint8_t, 32>& k) : key(k) {}
  StreamKey(const StreamKey&) = delete;
  StreamKey& operator=(const StreamKey&) = delete;
  StreamKey(StreamKey&&) = default;
  StreamKey& operator=(StreamKey&&) = default;
  ~StreamKey();
};

// The combined box (16-byte authenticator, then the ciphertext) of the
// payload under the next send sequence number.
Bytes seal_frame(StreamKey& key, std::span<const uint8_t> payload);
// Replaces a sealed frame by its plaintext, in place (no new buffer).
// Frames of 0 or 1 byte are left as they are and use no sequence number; a
// frame that does not open is "decryption error" (other) and stays as it
// arrived.
std::expected<void, CodecError> open_sealed_frame(StreamKey& key, Bytes& frame);

}  // namespace vyx_common
