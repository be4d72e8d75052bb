// A TCP message stream connected on 127.0.0.1 to a peer the test scripts
// with plain blocking socket calls.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "vyx_test/net_test_support.hpp"
#include "vyx_common/message_stream.hpp"
#include "vyx_common/tcp.hpp"
#include "vyx_common/tcp_message_stream.hpp"

namespace vyx_common::test {

// The constructor leaves the pair connected: `stream` holds the client end and `peer` the accepted
// one. `ctx` is declared first and so destroyed last, after the stream whose socket runs on it.
struct TcpStreamPair {
  boost::asio::io_context ctx;
  Listener listener{boost::asio::ip::make_address("127.0.0.1")};
  std::optional<MessageStream> stream;
  UniqueFd peer;

  explicit TcpStreamPair(uint64_t send_timeout_ms = 0) {
    auto fd = new_bound_tcp_socket({boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!fd) throw std::runtime_error(fd.error().text());
    // One thread can connect before it accepts, because the kernel completes the handshake for a
    // listening socket and queues the connection until accept() takes it.
    auto socket = run_sync(ctx, connect_tcp_socket(std::move(*fd), listener.endpoint, deadline_after_ms(10000)));
    if (!socket) throw std::runtime_error(socket.error().text());
    auto made = TcpMessageStream::over_socket(std::move(*socket), send_timeout_ms);
    if (!made) throw std::runtime_error(made.error().text());
    stream.emplace(std::move(*made));
    peer = listener.accept();
  }

  TcpMessageStream& tcp() { return *stream->tcp(); }

  ReceiveResult receive(uint64_t timeout_ms = 10000) {
    // run_sync drives `ctx` only until this one result is there, so work the stream keeps in
    // flight stays pending between calls.
    return run_sync(ctx, next_payload_within(*stream, timeout_ms));
  }
  std::expected<void, IoError> send(RendezvousEnvelope envelope) {
    return run_sync(ctx, send_proto_message(*stream, std::move(envelope)));
  }
  void peer_sends(std::string_view hex) { peer_write(peer.get(), from_hex(hex)); }
  void peer_closes() { peer.reset(); }
  // Closes with a reset instead of a FIN.
  void peer_resets() {
    // Linger switched on with a time of zero makes the close of a TCP socket send RST and drop
    // unsent data.
    linger l{1, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    peer.reset();
  }
};

// "payload <hex>", "error <text>" or "end".
inline std::string describe(const ReceiveResult& r) {
  // The outer level tells failure from success, the inner one a payload from the end of the
  // stream.
  if (!r) return "error " + r.error().text();
  if (!*r) return "end";
  return "payload " + to_hex(**r);
}

}  // namespace vyx_common::test
