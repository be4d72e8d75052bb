// A SOCKS5 client (RFC 1928) with user-name and password authentication
// (RFC 1929), over an established stream to the proxy. Failures carry the
// texts the connect road reports: reply codes 1 to 8 ("General SOCKS server
// failure" ... "Address type not supported") and the client's own checks
// ("Invalid response version", "No acceptable auth methods", "Unknown auth
// method", "Invalid reserved byte", "Unknown address type", "Invalid auth
// values: ...", "Password auth failure, code: N", "Proxy server unreachable"
// when the proxy closes mid-handshake, "Authorization required",
// "Unknown error").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>

#include "vyx_common/byte_stream.hpp"
#include "vyx_common/proxy.hpp"

namespace vyx_common {

// The text of a reply code (1 to 8; "Unknown error" for any other).
std::string_view socks5_reply_text(uint8_t code);

// Greeting, authentication when credentials are given, CONNECT to the
// target (a domain is sent as a name for the proxy to resolve). On success
// the stream carries the tunnel. A deadline that passes gives
// deadline_elapsed(); the other failures are IoError::other(text).
boost::asio::awaitable<std::expected<void, IoError>> socks5_connect(ByteStream& stream, TargetAddress target,
                                                                    std::optional<ProxyCredentials> credentials,
                                                                    Deadline deadline);

}  // namespace vyx_common
