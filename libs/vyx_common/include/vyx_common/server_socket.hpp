// Reaching a rendezvous server the way the service would talk to it: the
// address completed with the default port, then WebSocket when the
// WebSocket transport applies, else TCP directly or through the proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "vyx_common/io_error.hpp"
#include "vyx_common/message_stream.hpp"

namespace vyx_common {

// The address with the default rendezvous port 21116 where it has none. A
// bare IPv6 address (as the IPv6 pattern of the server addresses sees it) is
// bracketed first: "fe80::1" gives "[fe80::1]:21116"; a bracketed address
// with port is kept; any other text is kept when it holds a ':' anywhere and
// gets ":21116" otherwise.
std::string with_default_rendezvous_port(std::string address);

// A stream to the server at `address` within `timeout_ms`: to the WebSocket
// URL that to_websocket_url makes of it when it makes one, else over TCP
// through connect_through_proxy (no local address). A WebSocket URL never
// goes to connect_through_proxy.
boost::asio::awaitable<std::expected<MessageStream, IoError>> connect_server_socket(std::string address,
                                                                                    uint64_t timeout_ms);

}  // namespace vyx_common
