// The WebSocket kind of message stream: each message one binary WebSocket
// message (one frame, never fragmented), sealed when a stream key is
// installed; Text messages are handed out as they are, never opened.
//
// The client is Boost.Beast over plain TCP (or TLS, through
// make_ws_connection with another next layer). Ping, Pong and Close are
// answered inside the read, as RFC 6455 wants; no idle pings are sent.
//
// At most one read and one write are in flight per stream, and each stays
// in flight when the receive or send that started it gives up (deadline or
// caller): only its completion is raced against the timer. So a receive that
// gives up loses no message (the next one takes the read's result), and a
// send that gives up leaves its message whole with the client, which writes
// it out before any later one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "vyx_common/bytes_codec.hpp"
#include "vyx_common/deadline.hpp"
#include "vyx_common/io_error.hpp"
#include "vyx_common/tcp_message_stream.hpp"

namespace vyx_common {

// The largest message a WebSocket stream takes; a longer one ends the
// stream with a protocol error. Far above any envelope of the rendezvous
// protocol, low enough that a peer cannot make us buffer gigabytes.
inline constexpr size_t kWebSocketMessageLimit = 64 * 1024 * 1024;

// A handshaken WebSocket client connection, type-erased over its next layer.
class WsConnection {
 public:
  using Handler = std::function<void(boost::system::error_code, size_t)>;
  virtual ~WsConnection() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // One whole message into `buffer`; got_text() then tells its kind.
  virtual void async_read(boost::beast::flat_buffer& buffer, Handler done) = 0;
  virtual bool got_text() const = 0;
  // One binary message, sent as a single frame.
  virtual void async_write_binary(boost::asio::const_buffer data, Handler done) = 0;
  // A longer incoming message ends the read with an error once its frame
  // header announces it.
  virtual void set_read_limit(size_t max_message) = 0;
  // Closes the transport at once, ending whatever is in flight.
  virtual void close_transport() = 0;
};

template <class NextLayer>
class BeastWsConnection final : public WsConnection {
 public:
  explicit BeastWsConnection(boost::beast::websocket::stream<NextLayer> ws) : ws_(std::move(ws)) {
    namespace websocket = boost::beast::websocket;
    // No handshake or idle time-outs and no keep-alive pings: the stream's
    // users bound their own waits.
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws_.set_option(none);
    ws_.auto_fragment(false);
    ws_.read_message_max(kWebSocketMessageLimit);
    ws_.binary(true);
  }
  boost::asio::any_io_executor executor() override { return ws_.get_executor(); }
  void async_read(boost::beast::flat_buffer& buffer, Handler done) override { ws_.async_read(buffer, std::move(done)); }
  bool got_text() const override { return ws_.got_text(); }
  void async_write_binary(boost::asio::const_buffer data, Handler done) override {
    ws_.binary(true);
    ws_.async_write(data, std::move(done));
  }
  void set_read_limit(size_t max_message) override { ws_.read_message_max(max_message); }
  void close_transport() override {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).close(ignored);
  }
  boost::beast::websocket::stream<NextLayer>& stream() { return ws_; }

 private:
  boost::beast::websocket::stream<NextLayer> ws_;
};

template <class NextLayer>
std::unique_ptr<WsConnection> make_ws_connection(boost::beast::websocket::stream<NextLayer> ws) {
  return std::make_unique<BeastWsConnection<NextLayer>>(std::move(ws));
}

class WsMessageStream {
 public:
  // Takes a connection whose handshake is done, the local address of its
  // TCP connection and the send time-out (0: none).
  WsMessageStream(std::unique_ptr<WsConnection> connection, boost::asio::ip::tcp::endpoint local_address,
                  uint64_t send_timeout_ms);
  WsMessageStream(WsMessageStream&&) = default;
  // Closes the connection this stream held before.
  WsMessageStream& operator=(WsMessageStream&& other) noexcept;
  // Closes the connection; a read or write still in flight ends with it.
  ~WsMessageStream();

  const boost::asio::ip::tcp::endpoint& local_address() const { return local_address_; }
  uint64_t send_timeout_ms() const { return send_timeout_ms_; }

  // No part of the service installs a key; tests do, through this.
  void install_key_for_testing(StreamKey key) { key_.emplace(std::move(key)); }

  // Lowers the largest message a receive takes below kWebSocketMessageLimit;
  // a longer one fails the receive as a client error.
  void set_max_payload_length(size_t max_payload);

  // The next Binary (opened when keyed) or Text message; nullopt when the
  // connection closed normally, after a Close, and on every receive after an
  // error. A client error is logged (target vyx_common::websocket) and
  // returned as "WebSocket protocol error: <description>". A Binary message
  // that does not open is "decryption error" and the stream goes on. A
  // deadline that passes returns deadline_elapsed() and loses nothing.
  boost::asio::awaitable<ReceiveResult> read_message(Deadline deadline = std::nullopt);

  // Seals the payload when keyed and sends it as one binary message under
  // the send time-out: "deadline has elapsed" when it passes, else the
  // client's error.
  boost::asio::awaitable<std::expected<void, IoError>> send_bytes(Bytes payload);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::optional<StreamKey> key_;
  boost::asio::ip::tcp::endpoint local_address_;
  uint64_t send_timeout_ms_ = 0;
};

}  // namespace vyx_common
