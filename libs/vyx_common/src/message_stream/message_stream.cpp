/*
 * Forwards calls on a stream to whichever transport its variant holds, TCP frames or WebSocket
 * messages, so callers need not know which is in use. Payloads leave through send_payload and
 * arrive through next_payload. The two free functions add envelope encoding and a millisecond
 * timeout on top of them.
 */
#include "vyx_common/message_stream.hpp"

namespace vyx_common {

namespace asio = boost::asio;

asio::ip::tcp::endpoint MessageStream::local_address() const {
  return std::visit([](const auto& s) { return s.local_address(); }, kind_);
}

void MessageStream::install_key_for_testing(StreamKey key) {
  std::visit([&](auto& s) { s.install_key_for_testing(std::move(key)); }, kind_);
}

void MessageStream::set_max_payload_length(size_t max_payload) {
  std::visit([&](auto& s) { s.set_max_payload_length(max_payload); }, kind_);
}

asio::awaitable<ReceiveResult> MessageStream::next_payload(Deadline deadline) {
  ReceiveResult result;
  if (auto* t = tcp()) result = co_await t->read_frame(deadline);
  else result = co_await websocket()->read_message(deadline);
  // An elapsed deadline becomes a successful result holding nullopt, so a caller that tests for an
  // error does not mistake a quiet peer for a failed connection.
  if (!result && is_deadline_elapsed(result.error())) co_return ReceiveResult(std::nullopt);
  co_return result;
}

asio::awaitable<std::expected<void, IoError>> MessageStream::send_payload(Bytes payload) {
  if (auto* t = tcp()) co_return co_await t->send_bytes(std::move(payload));
  co_return co_await websocket()->send_bytes(std::move(payload));
}

asio::awaitable<std::expected<void, IoError>> send_proto_message(MessageStream& stream, RendezvousEnvelope envelope) {
  auto bytes = write_rendezvous_envelope(envelope);
  // An envelope that cannot be encoded is reported as InvalidData, and nothing is sent.
  if (!bytes) co_return std::unexpected(IoError::custom(ErrorKind::InvalidData, bytes.error().message));
  co_return co_await stream.send_payload(std::move(*bytes));
}

asio::awaitable<ReceiveResult> next_payload_within(MessageStream& stream, uint64_t timeout_ms) {
  co_return co_await stream.next_payload(deadline_after_ms(timeout_ms));
}

}  // namespace vyx_common
