// A message stream: one connection carrying rendezvous envelopes, of the TCP
// kind (each message one frame) or the WebSocket kind (each message one
// binary WebSocket message), sealed when a stream key is installed.
// Releasing a stream closes its connection and wipes its key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <variant>

#include "vyx_common/io_error.hpp"
#include "vyx_common/rendezvous_envelope.hpp"
#include "vyx_common/tcp_message_stream.hpp"
#include "vyx_common/websocket_stream.hpp"

namespace vyx_common {

class MessageStream {
 public:
  MessageStream(TcpMessageStream stream) : kind_(std::move(stream)) {}
  MessageStream(WsMessageStream stream) : kind_(std::move(stream)) {}

  // The stream of that kind, or nullptr.
  TcpMessageStream* tcp() { return std::get_if<TcpMessageStream>(&kind_); }
  WsMessageStream* websocket() { return std::get_if<WsMessageStream>(&kind_); }

  // The local end of the connection, as recorded when the stream was made.
  boost::asio::ip::tcp::endpoint local_address() const;
  // No part of the service installs a key; tests do, through this.
  void install_key_for_testing(StreamKey key);
  // Caps what one receive takes: a frame or message announcing a payload
  // above `max_payload` fails the receive as an oversized one does, before
  // room is made for it. Unset, the kind's own limit applies (the frame
  // header's 0x3FFFFFFF bytes, kWebSocketMessageLimit).
  void set_max_payload_length(size_t max_payload);

  // The next payload of either kind (see ReceiveResult); nullopt also when
  // the deadline passes first, which loses nothing of a message on its way.
  boost::asio::awaitable<ReceiveResult> next_payload(Deadline deadline);
  // One payload, sealed when a key is installed, under the send time-out.
  boost::asio::awaitable<std::expected<void, IoError>> send_payload(Bytes payload);

 private:
  std::variant<TcpMessageStream, WsMessageStream> kind_;
};

// Writes the envelope and sends it as one message within the stream's send
// time-out. Errors: the envelope's encode error (kind InvalidData, nothing
// sent) or the send's.
boost::asio::awaitable<std::expected<void, IoError>> send_proto_message(MessageStream& stream,
                                                                        RendezvousEnvelope envelope);

// The next payload, or nullopt (end of stream) when none arrives within
// `timeout_ms`; never "deadline has elapsed".
boost::asio::awaitable<ReceiveResult> next_payload_within(MessageStream& stream, uint64_t timeout_ms);

}  // namespace vyx_common
