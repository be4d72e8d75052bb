#include "vyx_common/server_socket.hpp"

#include <re2/re2.h>

#include "vyx_common/rendezvous_server.hpp"
#include "vyx_common/server_address.hpp"
#include "vyx_common/socket_client.hpp"

namespace vyx_common {
namespace {

// A bare IPv6 address, or a bracketed one followed by ':' and a port.
const RE2& ipv6_pattern() {
  static const auto* re = new RE2(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return *re;
}

bool is_websocket_url(std::string_view url) { return url.starts_with("ws://") || url.starts_with("wss://"); }

}  // namespace

std::string with_default_rendezvous_port(std::string address) {
  const std::string port = std::to_string(kDefaultRendezvousPort);
  if (ipv6_pattern().ok() && RE2::FullMatch(address, ipv6_pattern())) {
    if (address.starts_with('[')) return address;
    return "[" + address + "]:" + port;
  }
  if (address.find(':') != std::string::npos) return address;
  return address + ":" + port;
}

boost::asio::awaitable<std::expected<MessageStream, IoError>> connect_server_socket(std::string address,
                                                                                    uint64_t timeout_ms) {
  std::string url = to_websocket_url(address);
  if (is_websocket_url(url)) {
    // The WebSocket connect of the network layer is not part of this build
    // yet; such a server is unreachable rather than reached another way.
    co_return std::unexpected(IoError::other("WebSocket connect unavailable for " + url));
  }
  auto stream = co_await connect_through_proxy(std::move(address), std::nullopt, timeout_ms);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return MessageStream(std::move(*stream));
}

}  // namespace vyx_common
