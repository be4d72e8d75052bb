/*
 * Exercises the length-prefixed frame format, the buffer that frames are read into, and the
 * sealing of frames. Payloads go through encode_frame into a buffer, and decode_frame takes them
 * out again, keeping an announced length in the codec's pending_length between calls until the
 * payload is complete. One FrameCodec therefore has to stay with one stream while a frame is
 * partly read. The sealing tests use StreamKey objects made from the same 32 bytes, and because a
 * key counts what it seals and opens, frames must be opened in the order they were sealed.
 */
#include "vyx_common/bytes_codec.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

using namespace vyx_common;

namespace {

// Spaces may stand between byte pairs but not inside one. On a space, the step back by one and the
// loop's step of two advance a single character; this works at index 0 too, because size_t wraps
// around. An odd last digit is dropped, since the loop needs two characters.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string to_hex(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Returns nullopt both for an incomplete frame and for a decoding error, but an error also fails
// the test through EXPECT_TRUE. A test that expects an error has to call decode_frame itself.
std::optional<Bytes> decode_ok(FrameCodec& c, ByteBuffer& b) {
  auto r = decode_frame(c, b);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? std::move(*r) : std::nullopt;
}

}  // namespace

// The low two bits of the first byte hold the header width minus one, and the remaining bits hold
// the length, little-endian. For 300 that is 300 * 4 + 1 = 1201 = 0x04b1, written as b1 04. The
// cases sit on both sides of each width change: 63 and 64, 16383 and 16384, 4194303 and 4194304.
TEST(FrameCodec, HeadersOfTheWorkedExamples) {
  struct Case {
    size_t len;
    const char* header;
  } cases[] = {{0, "00"},          {1, "04"},          {5, "14"},          {63, "fc"},
               {64, "0101"},       {300, "b104"},      {16383, "fdff"},    {16384, "020001"},
               {100000, "821a06"}, {4194303, "feffff"}, {4194304, "03000001"}};
  for (const auto& c : cases) {
    Bytes payload(c.len, 0xAB);
    ByteBuffer out;
    out.append(std::array<uint8_t, 2>{9, 9});  // appended after what is there
    ASSERT_TRUE(encode_frame(false, payload, out));
    size_t width = std::string_view(c.header).size() / 2;
    ASSERT_EQ(out.size(), 2 + width + c.len);
    EXPECT_EQ(to_hex(out.bytes().subspan(2, width)), c.header) << c.len;

    FrameCodec codec;
    // The two filler bytes have to go first, because the decoder takes the first unread byte as
    // the start of a header.
    out.consume(2);
    auto frame = decode_ok(codec, out);
    ASSERT_TRUE(frame) << c.len;
    EXPECT_EQ(*frame, payload);
    EXPECT_TRUE(out.empty());
  }
}

TEST(FrameCodec, OverflowAppendsNothing) {
  // 1 GiB of address space, never touched: the encoder refuses before reading.
  size_t len = kMaxFramePayload + 1;
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::span<const uint8_t> huge(static_cast<const uint8_t*>(p), len);
  ByteBuffer out;
  out.append(hex("0102"));
  Bytes vec = {7};
  // Both calls run while the list is built, before the first check. The sizes checked after the
  // loop show that neither target was left with a partial header.
  for (auto r : {encode_frame(false, huge, out), encode_frame(false, huge, vec)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Overflow");
    EXPECT_EQ(r.error().kind, CodecError::Kind::InvalidInput);
  }
  EXPECT_EQ(out.bytes().size(), 2u);
  EXPECT_EQ(vec, Bytes{7});
  munmap(p, len);
}

TEST(FrameCodec, DecoderWaitsForHeaderAndPayloadAcrossReads) {
  FrameCodec codec;
  ByteBuffer buf(hex("00"));
  EXPECT_EQ(decode_ok(codec, buf), Bytes{});  // empty frame at once
  EXPECT_EQ(decode_ok(codec, buf), std::nullopt);

  buf.append(hex("01"));  // first byte of a two-byte header
  EXPECT_EQ(decode_ok(codec, buf), std::nullopt);
  EXPECT_EQ(buf.size(), 1u);
  EXPECT_FALSE(codec.pending_length);
  buf.append(hex("01"));  // 64-byte payload announced
  EXPECT_EQ(decode_ok(codec, buf), std::nullopt);
  // The header 01 01 reads as 0x0101 = 257, and 257 >> 2 = 64. A complete header is consumed at
  // once, so from here on the length exists only in pending_length.
  EXPECT_EQ(codec.pending_length, 64u);
  EXPECT_TRUE(buf.empty());
  Bytes payload(64);
  for (size_t i = 0; i < 64; ++i) payload[i] = static_cast<uint8_t>(i);
  buf.append(std::span(payload).first(30));
  EXPECT_EQ(decode_ok(codec, buf), std::nullopt);
  buf.append(std::span(payload).subspan(30));
  // 05 00 reads as 5: the low bits ask for two bytes and 5 >> 2 = 1. The decoder thus accepts a
  // wider header than the encoder would write for one byte (04). The final 08 announces 2 bytes
  // that never come.
  buf.append(hex("0500 7a 08"));  // next frame: two-byte header of 1 byte, then a lone header byte
  EXPECT_EQ(decode_ok(codec, buf), payload);
  EXPECT_EQ(decode_ok(codec, buf), Bytes{0x7a});
  EXPECT_EQ(decode_ok(codec, buf), std::nullopt);
  EXPECT_EQ(to_hex(buf.bytes()), "");
  EXPECT_EQ(codec.pending_length, 2u);
}

// The maximum is inclusive: 91 01 reads as 401, and 401 >> 2 = 100 passes, while 95 01 gives 101
// and fails. A refused header stays in the buffer and sets no pending length.
TEST(FrameCodec, MaximumAndReservation) {
  FrameCodec codec;
  codec.max_payload_length = 100;
  ByteBuffer ok(hex("9101"));  // 100
  EXPECT_EQ(decode_ok(codec, ok), std::nullopt);
  EXPECT_EQ(codec.pending_length, 100u);

  FrameCodec small;
  small.max_payload_length = 100;
  ByteBuffer big(hex("9501 00"));  // 101
  auto r = decode_frame(small, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Too big packet");
  EXPECT_EQ(r.error().kind, CodecError::Kind::InvalidData);
  EXPECT_EQ(big.size(), 3u);
  EXPECT_FALSE(small.pending_length);

  FrameCodec unlimited;
  // The largest header announces 0xffffffff >> 2 = 1073741823 bytes. The room made for it in
  // advance stops at 0x40000 (256 KiB), so four received bytes cannot force a gigabyte allocation;
  // the extra 4 in the capacity bound allows for the header.
  ByteBuffer huge(hex("ffffffff"));
  EXPECT_EQ(decode_ok(unlimited, huge), std::nullopt);
  EXPECT_EQ(unlimited.pending_length, size_t{1073741823});
  EXPECT_GE(huge.free_room(), 0x40000u);
  EXPECT_LE(huge.capacity(), 0x40000u + 4);
}

TEST(FrameCodec, ALargeFrameIsHandedOutInTheStorageItWasReadInto) {
  FrameCodec codec;
  Bytes payload(100000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  ByteBuffer buf(hex("821a06"));  // 100000 bytes announced
  buf.append(std::span(payload).first(1000));
  EXPECT_EQ(decode_ok(codec, buf), std::nullopt);
  buf.append(std::span(payload).subspan(1000));
  buf.append(hex("0c 616263"));  // the next frame follows at once
  // Taken before decoding, since the decoder gives this storage away with the frame and buf
  // continues in another one.
  const uint8_t* read_into = buf.data();
  auto frame = decode_ok(codec, buf);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, payload);
  EXPECT_EQ(frame->data(), read_into);
  EXPECT_EQ(to_hex(buf.bytes()), "0c616263");
  // The bytes of the next frame were carried over to the new storage, which still has to offer
  // about 8 KiB for the following read; the 4 is the size of that carried frame.
  EXPECT_GE(buf.free_room(), 8192u - 4);
  EXPECT_EQ(decode_ok(codec, buf), (Bytes{'a', 'b', 'c'}));
  EXPECT_TRUE(buf.empty());
}

TEST(FrameCodec, AFrameWhoseRoomWasMadeForItLeavesInItWhateverTheReads) {
  // Read as the streams read: into all the free room, a full buffer grown.
  for (size_t len : {size_t{5000}, size_t{100000}, size_t{600000}}) {
    for (size_t chunk : {size_t{1000}, size_t{65536}}) {
      SCOPED_TRACE(testing::Message() << len << " bytes read " << chunk << " at a time");
      Bytes wire;
      Bytes payload(len);
      for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
      ASSERT_TRUE(encode_frame(false, payload, wire));
      ASSERT_TRUE(encode_frame(false, Bytes{'n', 'e', 'x', 't'}, wire));
      FrameCodec codec;
      ByteBuffer buf;
      buf.reserve_free(8192);
      size_t sent = 0;
      std::optional<Bytes> frame;
      const uint8_t* read_into = nullptr;
      while (!frame) {
        ASSERT_LT(sent, wire.size());
        // A full buffer is asked for 64 more bytes, and the next line then takes whatever free
        // room the growth produced, which may be more.
        if (buf.free_room() == 0) buf.prepare(64);
        auto room = buf.prepare(buf.free_room());
        size_t n = std::min({room.size(), chunk, wire.size() - sent});
        std::memcpy(room.data(), wire.data() + sent, n);
        buf.commit(n);
        sent += n;
        // Refreshed after each commit because prepare may move the bytes; the last value is the
        // address just before the decode that yields the frame.
        read_into = buf.data();
        frame = decode_ok(codec, buf);
      }
      EXPECT_EQ(*frame, payload);
      // From 8192 bytes on, the frame leaves in the storage it was read into. The 5000-byte frame
      // is expected at another address, that is, copied out.
      EXPECT_EQ(frame->data() == read_into, len >= 8192);
      buf.append(std::span(wire).subspan(sent));
      EXPECT_EQ(decode_ok(codec, buf), (Bytes{'n', 'e', 'x', 't'}));
      EXPECT_TRUE(buf.empty());
    }
  }
}

namespace {

// Resident pages among the whole pages of [p, p + n).
size_t resident_pages(const uint8_t* p, size_t n) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // mincore needs a page-aligned start, so the range is rounded inwards and partly covered pages
  // at either end are not counted.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
  if (last <= first) return 0;
  std::vector<unsigned char> in_core((last - first) / page);
  // SIZE_MAX makes a failed query break the upper bound checked before any bytes arrive, instead
  // of passing as zero pages.
  if (mincore(reinterpret_cast<void*>(first), last - first, in_core.data()) != 0) return SIZE_MAX;
  return static_cast<size_t>(std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; }));
}

}  // namespace

TEST(ByteBuffer, RoomIsNotWrittenBeforeBytesArrive) {
  // An idle stream's room must cost no memory: only what is read into it
  // backs its pages. The allocator itself may write the first page (a
  // sanitizer's fill), and a huge page may back more, never half of it.
  constexpr size_t kRoom = 8 << 20;
  constexpr size_t kPages = kRoom / 4096;
  const struct {
    const char* how;
    void (*make_room)(ByteBuffer&);
  } cases[] = {
      {"reserved", [](ByteBuffer& b) { b.reserve_free(kRoom); }},
      {"prepared", [](ByteBuffer& b) { (void)b.prepare(kRoom); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ByteBuffer buf(hex("01020304"));
    // Leaves a consumed byte in front, so making room has to preserve the three unread bytes
    // whether or not they are moved.
    buf.consume(1);
    c.make_room(buf);
    EXPECT_EQ(to_hex(buf.bytes()), "020304");
    ASSERT_GE(buf.free_room(), kRoom);
    // Stays valid below because prepare(kRoom / 2) fits into the free room already there and needs
    // no new storage.
    const uint8_t* room = buf.data() + buf.size();
    EXPECT_LT(resident_pages(room, kRoom), kPages / 2);

    // What arrives is kept, and then its pages are resident.
    auto span = buf.prepare(kRoom / 2);
    std::memset(span.data(), 0x5A, span.size());
    buf.commit(span.size());
    // Half the room is 4 MiB, or 1024 pages of 4096 bytes. The room need not start on a page
    // boundary, so one of them may be lost to the rounding.
    EXPECT_GE(resident_pages(room, kRoom), kPages / 2 - 1);
    EXPECT_EQ(to_hex(buf.bytes().first(4)), "0203045a");
    EXPECT_EQ(buf.size(), 3 + kRoom / 2);
  }
}

// The source must stay usable: it takes new bytes after the first move, and the second move
// replaces what b held rather than adding to it.
TEST(ByteBuffer, AMoveTakesTheBytesAndLeavesAnEmptyBuffer) {
  ByteBuffer a(hex("0102"));
  ByteBuffer b(std::move(a));
  EXPECT_EQ(to_hex(b.bytes()), "0102");
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.capacity(), 0u);
  a.append(hex("03"));
  b = std::move(a);
  EXPECT_EQ(to_hex(b.bytes()), "03");
  EXPECT_EQ(a.capacity(), 0u);
}

// Raw mode has no headers, so whatever has arrived comes out as one frame and the length limit
// does not apply: ten bytes pass with a limit of 1. An empty buffer gives nullopt, not an empty
// frame.
TEST(FrameCodec, RawMode) {
  FrameCodec codec;
  codec.raw = true;
  codec.max_payload_length = 1;
  ByteBuffer buf;
  EXPECT_EQ(decode_ok(codec, buf), std::nullopt);
  Bytes ten(10, 0xFF);
  buf.append(ten);
  EXPECT_EQ(decode_ok(codec, buf), ten);
  EXPECT_TRUE(buf.empty());
  ByteBuffer out;
  ASSERT_TRUE(encode_frame(true, ten, out));
  EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()), ten);
}

// The same plaintext seals to different bytes each time because send_seq enters into the result.
// Sealing adds 16 bytes, so two bytes become 18 and an empty payload becomes 16.
TEST(SealedFrames, KnownVectorAndCounters) {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  StreamKey sender(k), receiver(k);
  const Bytes hi = {'h', 'i'};
  Bytes first = seal_frame(sender, hi);
  Bytes second = seal_frame(sender, hi);
  EXPECT_EQ(to_hex(first), "9d5c2fcaa6f00cfda7f0e95230e1ff61aa52");
  EXPECT_EQ(to_hex(second), "847a2b1d82e420b384685dd76f9efb764377");
  EXPECT_EQ(sender.send_seq, 2u);
  EXPECT_EQ(seal_frame(sender, {}).size(), 16u);
  EXPECT_EQ(seal_frame(sender, Bytes{1}).size(), 17u);

  ASSERT_TRUE(open_sealed_frame(receiver, first));
  EXPECT_EQ(first, hi);
  ASSERT_TRUE(open_sealed_frame(receiver, second));
  EXPECT_EQ(second, hi);
  EXPECT_EQ(receiver.recv_seq, 2u);
}

// Opening decrypts in place and shrinks the vector, so a large frame costs no second allocation.
TEST(SealedFrames, OpenInTheFramesOwnBuffer) {
  std::array<uint8_t, 32> k{};
  k[5] = 9;
  StreamKey sender(k), receiver(k);
  Bytes plain(1 << 20, 0x5A);
  Bytes frame = seal_frame(sender, plain);
  const uint8_t* storage = frame.data();
  ASSERT_TRUE(open_sealed_frame(receiver, frame));
  EXPECT_EQ(frame, plain);
  EXPECT_EQ(frame.data(), storage);
}

TEST(SealedFrames, ShortAndOutOfOrderFrames) {
  std::array<uint8_t, 32> k{};
  k[0] = 1;
  StreamKey key(k);
  // Frames of zero or one byte pass through unopened and do not advance recv_seq.
  for (Bytes tiny : {Bytes{}, Bytes{5}}) {
    Bytes copy = tiny;
    EXPECT_TRUE(open_sealed_frame(key, copy));
    EXPECT_EQ(copy, tiny);
  }
  EXPECT_EQ(key.recv_seq, 0u);
  Bytes short_frame(15, 0);
  auto r = open_sealed_frame(key, short_frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "decryption error");
  EXPECT_EQ(r.error().kind, CodecError::Kind::Other);
  EXPECT_EQ(short_frame, Bytes(15, 0));
  // A failed attempt on a longer frame does advance the counter, though it leaves the frame's
  // bytes as they were.
  EXPECT_EQ(key.recv_seq, 1u);

  StreamKey tx(k), rx(k);
  Bytes a = seal_frame(tx, Bytes{1}), b = seal_frame(tx, Bytes{2}), c = seal_frame(tx, Bytes{3});
  Bytes b_copy = b;
  // rx is at its first count while b was sealed at the second. The failure moves rx on by one, but
  // c was sealed at the third, so the gap stays and later frames fail too.
  EXPECT_FALSE(open_sealed_frame(rx, b_copy));  // the first one was lost
  EXPECT_EQ(b_copy, b);
  Bytes c_copy = c;
  EXPECT_FALSE(open_sealed_frame(rx, c_copy));  // out of step from now on

  StreamKey in_order(k);
  for (Bytes* f : {&a, &b, &c}) EXPECT_TRUE(open_sealed_frame(in_order, *f));
  EXPECT_EQ(c, Bytes{3});

  // This is the fourth frame from tx, and in_order has opened three, so the counters agree and the
  // flipped bit alone causes the failure.
  Bytes tampered = seal_frame(tx, Bytes{4, 5});
  tampered[0] ^= 1;
  const Bytes as_arrived = tampered;
  EXPECT_FALSE(open_sealed_frame(in_order, tampered));
  EXPECT_EQ(tampered, as_arrived);
}
