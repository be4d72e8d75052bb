/*
 * Drives message streams against a peer that reads and writes raw bytes, so that framing,
 * time-outs, size caps and sealing are checked on the wire itself. Most tests use a TcpStreamPair,
 * with one end behind the stream and the other a plain descriptor; the last ones put scripted byte
 * streams underneath to force writes that take nothing or stall. Both directions keep state
 * between calls: a partly read frame waits for the next receive, and an unsent frame waits in the
 * write buffer for the next send. Hence the order of calls within a test matters, and many checks
 * are about the call after a failure.
 */
#include "vyx_common/tcp_message_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "vyx_test/stream_test_support.hpp"

namespace vyx_common {
namespace {

namespace asio = boost::asio;
using test::describe;
using test::from_hex;
using test::peer_read;
using test::TcpStreamPair;

TEST(TcpMessageStream, SendPutsExactlyTheFrameHeaderAndTheEnvelopeOnTheSocket) {
  TcpStreamPair pair;
  RendezvousEnvelope query;
  query.set<kNatProbeQueryField>({3, {}});
  ASSERT_TRUE(pair.send(std::move(query)));
  // A header is a little-endian number: its low two bits are the header size minus one and the
  // rest is the payload length. 0x14 is 5 << 2, so one header byte announces five. In the payload,
  // a2 01 is the tag of field 20, 02 its length, and 08 03 sets field 1 to 3.
  EXPECT_EQ(peer_read(pair.peer.get(), 6), from_hex("14 a2 01 02 08 03"));
  EXPECT_TRUE(peer_read(pair.peer.get(), 1, 100).empty()) << "nothing after the frame";
}

TEST(TcpMessageStream, ReaderStatesWhenThePeerEndsTheStream) {
  struct Case {
    const char* label;
    const char* peer_sends;
    bool reset;
    // One description for each receive call, in order. The repeated "end" entries check that an
    // error is reported once and the stream then stays ended. A header of 28 announces ten bytes,
    // yet a close straight after it is a plain end, because the header has left the buffer and
    // nothing remains there; 01 has low bits 1 and waits for a second byte, so a close there does
    // leave a byte behind.
    std::vector<std::string> receives;
  } cases[] = {
      {"several frames in one read, then a close between frames", "04 61 04 62 00", false,
       {"payload 61", "payload 62", "payload ", "end", "end"}},
      {"a two-byte header may announce one byte", "05 00 7a", false, {"payload 7a", "end"}},
      {"close right after a header: the header is already taken", "28", false, {"end", "end"}},
      {"close inside a payload", "28 61 62", false,
       {"error bytes remaining on stream", "end", "end"}},
      {"close inside a header", "01", false, {"error bytes remaining on stream", "end", "end"}},
      {"reset by the peer", "", true, {"error Connection reset by peer (os error 104)", "end", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TcpStreamPair pair;
    pair.peer_sends(c.peer_sends);
    if (c.reset) pair.peer_resets();
    else pair.peer_closes();
    for (const auto& want : c.receives) EXPECT_EQ(describe(pair.receive()), want);
  }
}

// A capped stream takes a frame of exactly the cap, and refuses a larger
// one from its header alone: the peer sends no payload byte and the receive
// fails at once.
TEST(TcpMessageStream, APayloadCapRefusesALargerFrameAtItsHeader) {
  {
    TcpStreamPair pair;
    pair.stream->set_max_payload_length(100);
    // 91 01 reads as 0x0191 = 401, and 401 >> 2 = 100 with a two-byte header. The 200 hex digits
    // are 100 payload bytes.
    pair.peer_sends("9101" + std::string(200, '5'));
    auto at_cap = pair.receive();
    ASSERT_TRUE(at_cap && *at_cap) << describe(at_cap);
    EXPECT_EQ((*at_cap)->size(), 100u);
  }
  // 95 01 is 405, and 405 >> 2 = 101, one over the cap. In ffffffff the low bits are 3, so the
  // header has four bytes and announces the largest length it can hold.
  for (const char* header : {"9501" /* 101 bytes */, "ffffffff" /* 0x3FFFFFFF */}) {
    SCOPED_TRACE(header);
    TcpStreamPair pair;
    pair.stream->set_max_payload_length(100);
    pair.peer_sends(header);
    // Waiting for the payload would run into the 2000 ms limit and read as "end", so the error
    // text shows that the header alone was enough.
    EXPECT_EQ(describe(pair.receive(2000)), "error Too big packet");
    EXPECT_EQ(describe(pair.receive(100)), "end");
  }
}

TEST(TcpMessageStream, TimedOutReceiveKeepsWhatHasArrived) {
  struct Case {
    const char* label;
    const char* first_part;
    const char* rest;
  } cases[] = {
      {"half a header", "01", "01" /* header 01 01: 64 bytes */},
      {"header and half the payload", "28 61 62 63 64 65", "66 67 68 69 6a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TcpStreamPair pair;
    pair.peer_sends(c.first_part);
    // The limit passes with part of a frame buffered. That part has to survive, since the peer
    // sends only the remainder afterwards.
    EXPECT_EQ(describe(pair.receive(100)), "end") << "a time-out is the end of the stream, not an error";
    std::string rest = c.rest;
    // 01 01 is 257, and 257 >> 2 = 64, so 128 hex digits complete the frame.
    if (std::string(c.first_part) == "01") rest += std::string(128, '7');
    pair.peer_sends(rest);
    auto got = pair.receive();
    ASSERT_TRUE(got && *got) << describe(got);
    if (std::string(c.first_part) == "01") EXPECT_EQ((*got)->size(), 64u);
    else EXPECT_EQ(describe(got), "payload 6162636465666768696a");
    // If the resumed frame had taken too few or too many bytes, this one would be read from the
    // wrong position.
    pair.peer_sends("04 01");
    EXPECT_EQ(describe(pair.receive()), "payload 01") << "the stream goes on after the frame";
  }
}

// The caller gives up through its own race: the half frame stays, and the
// next receive neither fails nor reports the end.
TEST(TcpMessageStream, ReceiveAbandonedByTheCallerLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  TcpStreamPair pair;
  pair.peer_sends("28 61 62");
  // The lambda is called on the spot, and its closure lives to the end of this statement; run_sync
  // finishes the coroutine within it, so the captured references stay valid.
  auto raced = test::run_sync(pair.ctx, [&]() -> asio::awaitable<size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    // When one side finishes, || cancels the other, so the pending read is cancelled with the
    // header and two of ten payload bytes received. Index 0 is the read and 1 the timer; as_tuple
    // hands over the timer's error as a value instead of throwing it.
    auto which = co_await (pair.tcp().read_frame() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return which.index();
  }());
  EXPECT_EQ(raced, 1u) << "the timer wins";
  pair.peer_sends("63 64 65 66 67 68 69 6a");
  EXPECT_EQ(describe(pair.receive()), "payload 6162636465666768696a");
}

TEST(TcpMessageStream, SealedFramesRoundTripBetweenTwoKeyedStreams) {
  std::array<uint8_t, 32> key_bytes{};
  key_bytes.fill(0x42);
  TcpStreamPair pair;
  pair.stream->install_key_for_testing(StreamKey(key_bytes));
  // The other end, a message stream too, with the same key.
  asio::ip::tcp::socket other_socket(pair.ctx);
  // release() gives up the descriptor, so that the socket is its only owner and it is closed once.
  // Both ends share pair.ctx, which lets run_sync drive either of them.
  other_socket.assign(asio::ip::tcp::v4(), pair.peer.release());
  auto other_made = TcpMessageStream::over_socket(std::move(other_socket));
  ASSERT_TRUE(other_made);
  MessageStream other(std::move(*other_made));
  other.install_key_for_testing(StreamKey(key_bytes));

  // Several rounds in both directions, because sealing depends on sequence numbers: a counter that
  // failed to advance on one side would pass the first round and break a later one.
  for (int round = 0; round < 3; ++round) {
    RendezvousEnvelope query;
    query.set<kNatProbeQueryField>({round + 1, {}});
    ASSERT_TRUE(pair.send(query));
    auto got = test::run_sync(pair.ctx, next_payload_within(other, 10000));
    ASSERT_TRUE(got && *got) << describe(got);
    EXPECT_EQ(parse_rendezvous_envelope(**got).value(), query);

    RendezvousEnvelope answer;
    answer.set<kNatProbeAnswerField>({round, {}, {}});
    ASSERT_TRUE(test::run_sync(pair.ctx, send_proto_message(other, answer)));
    auto back = pair.receive();
    ASSERT_TRUE(back && *back) << describe(back);
    EXPECT_EQ(parse_rendezvous_envelope(**back).value(), answer);
  }
}

TEST(TcpMessageStream, KeyedReceiveOpensFramesAndSurvivesOneThatDoesNot) {
  std::array<uint8_t, 32> key_bytes{};
  key_bytes.fill(7);
  TcpStreamPair pair;
  pair.stream->install_key_for_testing(StreamKey(key_bytes));
  // A second key object from the same bytes plays the remote sender and counts its own frames.
  StreamKey sender(key_bytes);

  // seal_frame yields only the payload; this puts the length header in front that the reader
  // needs.
  auto frame_of = [](const Bytes& payload) {
    Bytes out;
    EXPECT_TRUE(encode_frame(false, payload, out));
    return out;
  };
  // 0 and 1-byte frames pass unopened and use no sequence number.
  test::peer_write(pair.peer.get(), from_hex("00 04 09"));
  EXPECT_EQ(describe(pair.receive()), "payload ");
  EXPECT_EQ(describe(pair.receive()), "payload 09");
  test::peer_write(pair.peer.get(), frame_of(seal_frame(sender, from_hex("a1 a2"))));
  EXPECT_EQ(describe(pair.receive()), "payload a1a2");
  // Junk takes sequence number 2; the sender's next frame uses 3 after a
  // frame lost on its side, so both stay in step.
  test::peer_write(pair.peer.get(), frame_of(Bytes(20, 0xEE)));
  (void)seal_frame(sender, from_hex("00"));
  EXPECT_EQ(describe(pair.receive()), "error decryption error");
  test::peer_write(pair.peer.get(), frame_of(seal_frame(sender, from_hex("b1"))));
  // Opens only if the failed frame also moved the receiver's counter on, and if the failure left
  // the stream usable.
  EXPECT_EQ(describe(pair.receive()), "payload b1");
}

// A peer that never reads: the kernel buffers fill and the send has to wait.
TEST(TcpMessageStream, SendTimeOutEndsASendToAPeerThatStoppedReading) {
  TcpStreamPair pair(/*send_timeout_ms=*/200);
  Bytes big(1 << 20, 0x5A);
  std::expected<void, IoError> result;
  // Counts the frames sent in full, and after the loop is also the index of the one that timed
  // out.
  int sent = 0;
  // The bound of 256 frames of 1 MiB ends the loop even if the buffers keep taking data.
  for (; sent < 256; ++sent) {
    result = test::run_sync(pair.ctx, pair.stream->send_payload(big));
    if (!result) break;
  }
  ASSERT_FALSE(result) << "the socket buffers never filled";
  EXPECT_EQ(result.error().text(), "deadline has elapsed");

  // The abandoned frame stays whole and goes out ahead of the next one.
  std::thread drain([&] {
    // Up to and including `sent`, because the timed-out frame has to arrive whole as well. Its
    // header 02 00 40 is 0x400002: low bits 2 for three header bytes, and 0x400002 >> 2 = 1 << 20.
    for (int i = 0; i <= sent; ++i) {
      auto header = peer_read(pair.peer.get(), 3);
      ASSERT_EQ(header, from_hex("02 00 40")) << "frame " << i;
      ASSERT_EQ(peer_read(pair.peer.get(), big.size()).size(), big.size());
    }
    EXPECT_EQ(peer_read(pair.peer.get(), 2), from_hex("04 01"));
  });
  // Has to write the rest of the abandoned frame first, so it can finish only while the drain
  // thread is reading.
  auto last = test::run_sync(pair.ctx, pair.stream->send_payload(from_hex("01")));
  drain.join();
  EXPECT_TRUE(last) << last.error().text();
}

TEST(TcpMessageStream, WithoutASendTimeOutASendWaitsForThePeer) {
  TcpStreamPair pair;
  constexpr int kFrames = 64;
  Bytes big(1 << 20, 0x33);
  bool done = false;
  std::expected<void, IoError> result;
  asio::co_spawn(
      pair.ctx,
      [&]() -> asio::awaitable<void> {
        // The condition both sends and stores the outcome, so the first failure ends the loop and
        // stays in `result`.
        for (int i = 0; i < kFrames && (result = co_await pair.stream->send_payload(big)); ++i) {
        }
        done = true;
      },
      asio::detached);
  // Returns after 500 ms with the coroutine still suspended in a send; the later run() takes it up
  // from there.
  pair.ctx.run_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done) << "64 MiB cannot fit the socket buffers of a peer that does not read";

  // Has to read while the context runs, or that run() would not return. Each frame is a three-byte
  // header plus 1 MiB.
  std::thread drain([&] {
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(peer_read(pair.peer.get(), big.size() + 3).size(), big.size() + 3);
  });
  // run() returns at once on a context marked as stopped; restart() clears that mark.
  pair.ctx.restart();
  pair.ctx.run();
  drain.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(result) << result.error().text();
}

// A byte stream that takes nothing.
class RefusingByteStream final : public ByteStream {
 public:
  asio::awaitable<std::expected<size_t, IoError>> read(std::span<uint8_t>, Deadline) override { co_return 0; }
  // Reports success with zero bytes. The sender has to take this as a failure, since trying again
  // would make no progress.
  asio::awaitable<std::expected<size_t, IoError>> write(std::span<const uint8_t>, Deadline) override { co_return 0; }
  asio::awaitable<std::expected<void, IoError>> flush(Deadline) override { co_return std::expected<void, IoError>{}; }
  asio::awaitable<std::expected<void, IoError>> shutdown() override { co_return std::expected<void, IoError>{}; }
  asio::awaitable<std::expected<size_t, IoError>> write_vectored(std::span<const std::span<const uint8_t>>,
                                                                 Deadline) override {
    co_return 0;
  }
  bool supports_vectored_write() const override { return false; }
};

TEST(TcpMessageStream, AByteStreamTakingNoBytesFailsTheSend) {
  asio::io_context ctx;
  MessageStream stream(TcpMessageStream(std::make_unique<RefusingByteStream>(), {}));
  RendezvousEnvelope query;
  query.set<kNatProbeQueryField>({});
  auto sent = test::run_sync(ctx, send_proto_message(stream, query));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "failed to write frame to transport");
}

// A byte stream that takes nothing while it is shut: a write waits out its
// deadline. What it takes once opened is kept.
class GatedByteStream final : public ByteStream {
 public:
  // Read once at the start of each write; opening the gate does not wake a write that is already
  // waiting.
  bool open = false;
  Bytes written;

  asio::awaitable<std::expected<size_t, IoError>> read(std::span<uint8_t>, Deadline) override { co_return 0; }
  asio::awaitable<std::expected<size_t, IoError>> write(std::span<const uint8_t> bytes, Deadline deadline) override {
    if (!open) {
      // With no deadline the timer is set to the clock's maximum, so the write waits without end.
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               deadline.value_or(asio::steady_timer::time_point::max()));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return std::unexpected(deadline_elapsed());
    }
    written.insert(written.end(), bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  asio::awaitable<std::expected<void, IoError>> flush(Deadline) override { co_return std::expected<void, IoError>{}; }
  asio::awaitable<std::expected<void, IoError>> shutdown() override { co_return std::expected<void, IoError>{}; }
  asio::awaitable<std::expected<size_t, IoError>> write_vectored(std::span<const std::span<const uint8_t>>,
                                                                 Deadline) override {
    co_return 0;
  }
  // Keeps frames on write(), the only path that records them in `written`.
  bool supports_vectored_write() const override { return false; }
};

// A frame left in the write buffer by a send that timed out: from 8192
// bytes on it is written out before the next frame is queued, so a next
// send that runs out of time there drops its payload for good; below that
// the next frame is queued behind it and goes out with it later.
TEST(TcpMessageStream, AFullWriteBufferIsWrittenOutBeforeTheNextFrameIsQueued) {
  auto frame_of = [](const Bytes& payload) {
    Bytes out;
    EXPECT_TRUE(encode_frame(false, payload, out));
    return out;
  };
  // The header size depends on the payload length, so this starts four bytes short, the largest
  // header, and grows the payload until the frame fits. For 8192 it starts at 8188 bytes, where a
  // two-byte header gives 8190, and stops at 8190 payload bytes.
  auto payload_for_frame_of = [&](size_t frame_bytes) {
    Bytes payload(frame_bytes - 4, 0x61);
    while (frame_of(payload).size() < frame_bytes) payload.push_back(0x61);
    EXPECT_EQ(frame_of(payload).size(), frame_bytes);
    return payload;
  };
  const struct {
    size_t buffered;
    bool queued;
  } cases[] = {{8191, true}, {8192, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffered);
    asio::io_context ctx;
    auto gated = std::make_unique<GatedByteStream>();
    // The stream takes over the object; this reference stays usable as long as the stream lives.
    GatedByteStream& gate = *gated;
    TcpMessageStream stream(std::move(gated), {}, /*send_timeout_ms=*/50);
    const Bytes first = payload_for_frame_of(c.buffered);
    auto timed_out = test::run_sync(ctx, stream.send_bytes(first));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(), "deadline has elapsed");
    // Fails with the same error in both cases. Whether b1 was queued or dropped shows only in the
    // bytes written once the gate is open.
    auto next = test::run_sync(ctx, stream.send_bytes(from_hex("b1")));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), "deadline has elapsed");

    gate.open = true;
    auto last = test::run_sync(ctx, stream.send_bytes(from_hex("c1")));
    ASSERT_TRUE(last) << last.error().text();
    // The first frame goes out in full either way. With 8191 bytes, b1 and c1 add two each for
    // 8195 in all; with 8192 only c1 follows, for 8194.
    Bytes expected = frame_of(first);
    if (c.queued) {
      auto b = frame_of(from_hex("b1"));
      expected.insert(expected.end(), b.begin(), b.end());
    }
    auto tail = frame_of(from_hex("c1"));
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(test::to_hex(gate.written), test::to_hex(expected));
  }
}

}  // namespace
}  // namespace vyx_common
