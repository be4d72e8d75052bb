/*
 * Drives a WebSocket message stream against a Beast server over loopback and checks what the
 * client receives, sends, logs and times out on. Each test gives the server a script that runs on
 * its own thread, while the client's coroutines run on the test's io_context through run_sync.
 * What a script writes into captured variables is read after join(), which orders the two threads;
 * gates do so where timing matters. Captured variables and gates must be declared before the
 * server, because its destructor joins a thread that may still use them.
 */
#include "vyx_common/websocket_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <boost/asio/read.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vyx_common/log.hpp"
#include "vyx_common/message_stream.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/stream_test_support.hpp"

namespace vyx_common {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using test::describe;
using test::from_hex;
using ServerSocket = websocket::stream<tcp::socket>;

// A one-shot signal between the test and its server thread.
class Gate {
 public:
  // The flag stays set, so a wait that starts after open() returns at once and the signal isn't
  // lost.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups. A wait that runs out returns false, so a
    // failed test can't hold its server thread at the gate for good.
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A Beast server on 127.0.0.1, on a thread of its own, that accepts one
// connection, completes the handshake and runs the test's script.
class WsServer {
 public:
  explicit WsServer(std::function<void(ServerSocket&)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        asio::io_context ioc;
        tcp::socket socket(ioc);
        // release() gives up the descriptor, and the socket on this thread's io_context becomes
        // its owner.
        socket.assign(tcp::v4(), listener_.accept().release());
        ServerSocket ws(std::move(socket));
        ws.accept();
        script(ws);
      } catch (const std::exception& e) {
        // An exception leaving the thread would end the process, so its text is kept for the test
        // to compare with an empty string after join().
        failure_ = e.what();
      }
    });
  }
  ~WsServer() { join(); }
  void join() {
    // A test joins early to read results and the destructor joins again, so the second call has to
    // do nothing.
    if (thread_.joinable()) thread_.join();
  }
  const tcp::endpoint& endpoint() const { return listener_.endpoint; }
  const std::string& failure() const { return failure_; }

 private:
  test::Listener listener_{asio::ip::make_address("127.0.0.1")};
  std::string failure_;
  std::thread thread_;
};

// A WebSocket message stream to the server, its handshake done with Beast.
MessageStream connect_to(asio::io_context& ctx, const WsServer& server, uint64_t send_timeout_ms = 0) {
  auto fd = new_bound_tcp_socket({asio::ip::make_address("127.0.0.1"), 0});
  if (!fd) throw std::runtime_error(fd.error().text());
  auto socket = test::run_sync(ctx, connect_tcp_socket(std::move(*fd), server.endpoint(), deadline_after_ms(10000)));
  if (!socket) throw std::runtime_error(socket.error().text());
  // Read while the socket is still here; the WebSocket stream takes it over next.
  auto local = socket->local_endpoint();
  websocket::stream<tcp::socket> ws(std::move(*socket));
  // The coroutine refers to its closure, a temporary that lives until the end of this full
  // expression. That is long enough because run_sync returns with the coroutine finished.
  auto ec = test::run_sync(ctx, [&]() -> asio::awaitable<boost::system::error_code> {
    auto [e] = co_await ws.async_handshake("127.0.0.1", "/", asio::as_tuple(asio::use_awaitable));
    co_return e;
  }());
  if (ec) throw std::runtime_error("handshake: " + ec.message());
  return MessageStream(WsMessageStream(make_ws_connection(std::move(ws)), local, send_timeout_ms));
}

std::string bytes_text(const boost::beast::flat_buffer& b) { return boost::beast::buffers_to_string(b.data()); }

ReceiveResult receive(asio::io_context& ctx, MessageStream& stream, uint64_t timeout_ms = 10000) {
  // A wait that runs out gives the same empty result as a closed connection, and describe prints
  // both as "end". A payload from a later receive tells that it was a time-out.
  return test::run_sync(ctx, next_payload_within(stream, timeout_ms));
}

TEST(WsMessageStream, BinaryMessagesBothWaysPassingOverPingAndPong) {
  std::string pong_seen, received;
  bool received_binary = false;
  WsServer server([&](ServerSocket& ws) {
    ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong_seen = std::string(payload);
    });
    // The ping and the unasked pong go out ahead of the data, so one receive on the client has to
    // pass over both before it returns a1 a2. The answer to the ping is then noticed inside the
    // server's own read below.
    ws.ping("hi");
    ws.pong("unasked");
    ws.binary(true);
    ws.write(asio::buffer(from_hex("a1 a2")));
    boost::beast::flat_buffer in;
    ws.read(in);
    received_binary = ws.got_binary();
    received = bytes_text(in);
  });
  asio::io_context ctx;
  auto stream = connect_to(ctx, server);
  EXPECT_EQ(describe(receive(ctx, stream)), "payload a1a2");
  RendezvousEnvelope query;
  query.set<kNatProbeQueryField>({3, {}});
  ASSERT_TRUE(test::run_sync(ctx, send_proto_message(stream, query)));
  server.join();
  EXPECT_EQ(server.failure(), "");
  EXPECT_EQ(pong_seen, "hi") << "the ping is answered inside the read";
  EXPECT_TRUE(received_binary);
  EXPECT_EQ(received, std::string("\xa2\x01\x02\x08\x03", 5));
}

TEST(WsMessageStream, KeyedStreamOpensBinaryAndHandsOutTextUnopened) {
  bool empty_sent_binary = false;
  size_t empty_sent_size = 0;
  std::array<uint8_t, 32> key{};
  key.fill(9);
  WsServer server([&](ServerSocket& ws) {
    // Sender and client count sealed messages separately and must keep in step: c1 c2 c3 takes
    // number 1, d1 number 2, the bytes that don't open number 3 and e1 number 4. The text message
    // takes none.
    StreamKey sender(key);
    ws.binary(true);
    ws.write(asio::buffer(seal_frame(sender, from_hex("c1 c2 c3"))));
    ws.text(true);
    ws.write(asio::buffer(std::string("hello")));
    ws.binary(true);
    ws.write(asio::buffer(seal_frame(sender, from_hex("d1"))));
    ws.write(asio::buffer(Bytes(18, 0x55)));  // does not open, and takes number 3
    (void)seal_frame(sender, from_hex("00"));
    // The discarded seal before this moved the sender past number 3, which the client used up on
    // the bytes it couldn't open. Without it e1 would fail too.
    ws.write(asio::buffer(seal_frame(sender, from_hex("e1"))));
    boost::beast::flat_buffer in;
    ws.read(in);
    empty_sent_binary = ws.got_binary();
    empty_sent_size = in.size();
  });
  asio::io_context ctx;
  auto stream = connect_to(ctx, server);
  stream.install_key_for_testing(StreamKey(key));
  EXPECT_EQ(describe(receive(ctx, stream)), "payload c1c2c3");
  EXPECT_EQ(describe(receive(ctx, stream)), "payload 68656c6c6f") << "Text is never opened";
  EXPECT_EQ(describe(receive(ctx, stream)), "payload d1");
  EXPECT_EQ(describe(receive(ctx, stream)), "error decryption error");
  EXPECT_EQ(describe(receive(ctx, stream)), "payload e1") << "the stream goes on";
  ASSERT_TRUE(test::run_sync(ctx, stream.send_payload(Bytes{})));
  server.join();
  EXPECT_EQ(server.failure(), "");
  EXPECT_TRUE(empty_sent_binary);
  EXPECT_EQ(empty_sent_size, 16u) << "an empty payload sealed";
}

TEST(WsMessageStream, CloseFromTheServerIsTheEndOfTheStream) {
  WsServer server([&](ServerSocket& ws) { ws.close(websocket::close_code::normal); });
  asio::io_context ctx;
  auto stream = connect_to(ctx, server);
  vyx_test::LogCapture capture;
  EXPECT_EQ(describe(receive(ctx, stream)), "end");
  // The end is lasting: another receive gives the same answer and adds no log line.
  EXPECT_EQ(describe(receive(ctx, stream)), "end");
  server.join();
  EXPECT_EQ(server.failure(), "");
  EXPECT_TRUE(capture.lines().empty());
}

TEST(WsMessageStream, AbruptCloseIsOneLoggedProtocolErrorThenTheEnd) {
  // Closes the TCP socket beneath Beast, so no close frame is sent and the client sees the
  // connection break off.
  WsServer server([&](ServerSocket& ws) { boost::beast::get_lowest_layer(ws).close(); });
  asio::io_context ctx;
  auto stream = connect_to(ctx, server);
  vyx_test::LogCapture capture;
  auto got = receive(ctx, stream);
  ASSERT_FALSE(got);
  const std::string prefix = "WebSocket protocol error: ";
  ASSERT_EQ(got.error().text().substr(0, prefix.size()), prefix);
  // The returned text carries the prefix and the log line doesn't, so the remainder is kept to
  // compare the two.
  std::string description = got.error().text().substr(prefix.size());
  EXPECT_FALSE(description.empty());
  EXPECT_EQ(describe(receive(ctx, stream)), "end");
  EXPECT_EQ(describe(receive(ctx, stream)), "end");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].target, "vyx_common::websocket");
  EXPECT_EQ(lines[0].message, description);
}

TEST(WsMessageStream, SendToAServerThatStoppedReadingRunsIntoTheSendTimeOut) {
  Gate finished;
  WsServer server([&](ServerSocket&) { finished.wait(); });
  asio::io_context ctx;
  auto stream = connect_to(ctx, server, /*send_timeout_ms=*/300);
  Bytes big(1 << 20, 0x11);
  std::expected<void, IoError> result;
  // The server reads nothing, so messages pile up in the socket buffers until a send can't finish
  // within 300 ms. The loop ends at that failure; 256 messages of 1 MiB bound it if none comes.
  for (int i = 0; i < 256 && (result = test::run_sync(ctx, stream.send_payload(big))); ++i) {
  }
  // Opened before the assertions, since a failed one returns at once and the server's destructor
  // would then wait out the gate's 30 seconds.
  finished.open();
  ASSERT_FALSE(result) << "the socket buffers never filled";
  EXPECT_EQ(result.error().text(), "deadline has elapsed");
}

// The message of a send that timed out is still being written; the next
// send waits for that write before it hands its own message over.
TEST(WsMessageStream, SendAfterATimedOutSendWaitsForTheFirstWrite) {
  Gate reading;
  std::vector<std::string> messages;  // size and whether every byte is the first one
  WsServer server([&](ServerSocket& ws) {
    reading.wait();
    for (;;) {
      boost::beast::flat_buffer in;
      ws.read(in);
      auto bytes = static_cast<const uint8_t*>(in.data().data());
      bool uniform = std::all_of(bytes, bytes + in.size(), [&](uint8_t b) { return b == bytes[0]; });
      // A whole message reads like "1048576 of 3", so its size, content and place in the order are
      // compared together. Two writes that ran into each other would show as mixed.
      messages.push_back(std::to_string(in.size()) + (uniform ? " of " + std::to_string(bytes[0]) : " mixed"));
      if (in.size() == 1) return;
    }
  });
  asio::io_context ctx;
  auto stream = connect_to(ctx, server, /*send_timeout_ms=*/300);
  constexpr size_t kBig = 1 << 20;
  std::expected<void, IoError> result;
  int sent = 0;
  // Each message is filled with its own index, which stays below 200 and so fits a byte. When the
  // loop stops on a failure, sent is the index of the message that timed out.
  for (; sent < 200 && (result = test::run_sync(ctx, stream.send_payload(Bytes(kBig, static_cast<uint8_t>(sent)))));
       ++sent) {
  }
  ASSERT_FALSE(result) << "the socket buffers never filled";
  ASSERT_EQ(result.error().text(), "deadline has elapsed");
  // Until the server reads, the unfinished write can't move on, and the next send would be stuck
  // behind it.
  reading.open();
  auto last = test::run_sync(ctx, stream.send_payload(from_hex("06")));
  EXPECT_TRUE(last) << last.error().text();
  server.join();
  EXPECT_EQ(server.failure(), "");
  // Every message whole and in order, the timed-out one included.
  std::vector<std::string> expected;
  // Runs up to and including sent, since the timed-out message still arrives. With sent = 5, six
  // large messages, 0 to 5, come before the small one.
  for (int i = 0; i <= sent; ++i) expected.push_back(std::to_string(kBig) + " of " + std::to_string(i));
  expected.push_back("1 of 6");
  EXPECT_EQ(messages, expected);
}

// Each message goes out as one frame with FIN set, however long it is.
TEST(WsMessageStream, OneFramePerMessage) {
  std::vector<std::string> frames;  // "FIN opcode length"
  WsServer server([&](ServerSocket& ws) {
    // The client sends nothing before the handshake's answer, so every byte
    // after it is still in the socket.
    auto& socket = ws.next_layer();
    // Reads raw bytes below Beast, whose own read joins fragments and would hide how many frames a
    // message took.
    auto read_n = [&](size_t n) {
      Bytes b(n);
      asio::read(socket, asio::buffer(b));
      return b;
    };
    for (int messages = 0; messages < 3;) {
      auto head = read_n(2);
      // The low seven bits hold lengths up to 125. The value 126 says that two more bytes hold the
      // length and 127 that eight do, high byte first; 300000 is over 65535 and takes eight.
      uint64_t length = head[1] & 0x7F;
      if (length >= 126) {
        auto extended = read_n(length == 126 ? 2 : 8);
        length = 0;
        for (uint8_t b : extended) length = length << 8 | b;
      }
      // Client frames are masked, and the four mask bytes sit between the length and the payload.
      // They must be consumed to stay aligned, though the payload is skipped and needn't be
      // unmasked.
      if (head[1] & 0x80) read_n(4);  // the mask
      read_n(length);
      const bool fin = head[0] & 0x80;
      frames.push_back(std::to_string(fin) + " " + std::to_string(head[0] & 0x0F) + " " + std::to_string(length));
      // Messages are counted by FIN, so a fragmented one would add all its frames to the list and
      // the comparison would fail.
      if (fin) ++messages;
    }
  });
  asio::io_context ctx;
  auto stream = connect_to(ctx, server);
  for (size_t size : {size_t{300000}, size_t{2}, size_t{0}})
    ASSERT_TRUE(test::run_sync(ctx, stream.send_payload(Bytes(size, 0x44))));
  server.join();
  EXPECT_EQ(server.failure(), "");
  EXPECT_EQ(frames, (std::vector<std::string>{"1 2 300000", "1 2 2", "1 2 0"}));
}

TEST(WsMessageStream, MessageOverTheLimitIsRefused) {
  WsServer server([&](ServerSocket& ws) {
    ws.binary(true);
    boost::system::error_code ignored;
    // The client may drop the connection before this write is done, so the error is taken here and
    // not thrown into failure_.
    ws.write(asio::buffer(Bytes(kWebSocketMessageLimit + 1, 0x22)), ignored);
  });
  asio::io_context ctx;
  auto stream = connect_to(ctx, server);
  vyx_test::LogCapture capture;
  auto got = receive(ctx, stream, 60000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("WebSocket protocol error: ", 0), 0u) << got.error().text();
  EXPECT_EQ(describe(receive(ctx, stream)), "end");
}

TEST(WsMessageStream, APayloadCapLowersTheLimit) {
  WsServer server([&](ServerSocket& ws) {
    ws.binary(true);
    boost::system::error_code ignored;
    ws.write(asio::buffer(Bytes(100, 0x22)), ignored);
    ws.write(asio::buffer(Bytes(101, 0x22)), ignored);
  });
  asio::io_context ctx;
  auto stream = connect_to(ctx, server);
  // The cap is inclusive: 100 bytes come through, while 101 are refused like a message over the
  // general limit and leave the stream at its end.
  stream.set_max_payload_length(100);
  vyx_test::LogCapture capture;
  auto at_cap = receive(ctx, stream);
  ASSERT_TRUE(at_cap && *at_cap) << describe(at_cap);
  EXPECT_EQ((*at_cap)->size(), 100u);
  auto over = receive(ctx, stream);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text().rfind("WebSocket protocol error: ", 0), 0u) << over.error().text();
  EXPECT_EQ(describe(receive(ctx, stream)), "end");
}

TEST(WsMessageStream, TimedOutReceiveLosesNoMessage) {
  Gate first_timed_out, second_timed_out, third_abandoned;
  WsServer server([&](ServerSocket& ws) {
    ws.binary(true);
    // Half a message, then the rest once the client's wait has run out.
    ws.write_some(false, asio::buffer(from_hex("01 02")));
    // The frame before this has FIN unset, so the client holds two bytes of an unfinished message
    // when its 100 ms run out. They must stay with the stream, for the next receive to return 01
    // 02 03 and not just 03.
    first_timed_out.wait();
    ws.write_some(true, asio::buffer(from_hex("03")));
    // A whole message after a wait that ran out with nothing on its way.
    second_timed_out.wait();
    ws.write(asio::buffer(from_hex("04")));
    third_abandoned.wait();
    ws.write(asio::buffer(from_hex("05")));
    boost::beast::flat_buffer in;
    // Keeps the connection open until the client's last message arrives; a script that returned
    // earlier would close the socket under the client.
    ws.read(in);
  });
  asio::io_context ctx;
  auto stream = connect_to(ctx, server);
  EXPECT_EQ(describe(receive(ctx, stream, 100)), "end");
  first_timed_out.open();
  EXPECT_EQ(describe(receive(ctx, stream)), "payload 010203");
  EXPECT_EQ(describe(receive(ctx, stream, 100)), "end");
  second_timed_out.open();
  EXPECT_EQ(describe(receive(ctx, stream)), "payload 04");
  // A receive the caller gives up through its own race loses nothing either.
  auto raced = test::run_sync(ctx, [&]() -> asio::awaitable<size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    // When the timer wins, the operator cancels the read, which must leave the stream usable.
    // Index 0 stands for the read, 1 for the timer.
    auto which = co_await (stream.websocket()->read_message() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return which.index();
  }());
  EXPECT_EQ(raced, 1u) << "the timer wins";
  third_abandoned.open();
  EXPECT_EQ(describe(receive(ctx, stream)), "payload 05");
  ASSERT_TRUE(test::run_sync(ctx, stream.send_payload(from_hex("06"))));
  server.join();
  EXPECT_EQ(server.failure(), "");
}

TEST(WsMessageStream, ReleasingTheStreamClosesTheConnectionEvenWithAReadInFlight) {
  boost::system::error_code server_saw;
  WsServer server([&](ServerSocket& ws) {
    boost::beast::flat_buffer in;
    // The overload with an error code keeps the expected failure out of failure_ and stores it for
    // the check below.
    ws.read(in, server_saw);
  });
  asio::io_context ctx;
  {
    auto stream = connect_to(ctx, server);
    EXPECT_EQ(describe(receive(ctx, stream, 50)), "end");  // leaves its read in flight
  }
  // Nothing runs the io_context after the block, so the release itself must close the socket;
  // otherwise this join would wait on the server's read.
  server.join();
  EXPECT_TRUE(server_saw) << "the server's read ends with the connection";
}

}  // namespace
}  // namespace vyx_common
