// Opening a WebSocket to a "ws://" or "wss://" URL within a time limit, and
// for wss finding a TLS set-up that works: the built-in client and the
// platform set-up, verifying or with checks waived, in an order decided by
// the TLS caches and the option "allow-insecure-tls-fallback"; the way that
// worked is recorded.
//
// The opening request carries exactly, in this order: Host, Connection:
// Upgrade, Upgrade: websocket, Sec-WebSocket-Version: 13 and a fresh
// Sec-WebSocket-Key for every attempt.
//
// After a failed attempt (not a time-out):
//   BuiltinTls, undecided             -> BuiltinTls with checks waived
//   BuiltinTls, decided, not recorded -> PlatformTls with the initial flag
//   PlatformTls, undecided            -> PlatformTls with checks waived
//   anything else                     -> give up: one error line, and
//     "WebSocket connection failed (E). The server may not support
//     WebSocket." for an HTTP answer of 300 to 399, "WebSocket error: E"
//     otherwise.
// A time-out ends the connect at once with "deadline has elapsed": no line,
// no record, no retry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vyx_common/io_error.hpp"
#include "vyx_common/message_stream.hpp"
#include "vyx_common/tls.hpp"
#include "vyx_common/websocket_stream.hpp"

namespace vyx_common {

struct WsConnectRequest {
  std::string url;
  uint64_t timeout_ms = 0;  // each attempt
  TlsType tls_type = TlsType::BuiltinTls;
  std::optional<bool> accept_invalid;          // none: verify now, waive on the retry
  std::optional<bool> initial_accept_invalid;  // passed on unchanged
  bool tls_type_recorded = false;              // no other kind is tried
};

struct WsConnected {
  std::unique_ptr<WsConnection> connection;
  boost::asio::ip::tcp::endpoint local_address;
};

boost::asio::awaitable<std::expected<WsConnected, IoError>> connect_websocket(WsConnectRequest request);

// The WebSocket message stream of a URL: the TLS caches looked up, then
// connect_websocket; the stream's send time-out is the time-out.
boost::asio::awaitable<std::expected<WsMessageStream, IoError>> open_websocket(std::string url, uint64_t timeout_ms);

// A server address mapped by to_websocket_url: a WebSocket for ws:// and
// wss:// URLs, otherwise TCP, directly or through the proxy.
boost::asio::awaitable<std::expected<MessageStream, IoError>> connect_server_socket(std::string address,
                                                                                    uint64_t timeout_ms);

inline constexpr std::string_view kWebSocketLogTarget = "vyx_common::websocket";

}  // namespace vyx_common
