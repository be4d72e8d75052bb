// Tunnels through HTTP, HTTPS and SOCKS5 proxies, and the HTTPS proxy's TLS
// choice: which TLS set-up is tried in which order (from what the TLS caches
// hold for the proxy and the option "allow-insecure-tls-fallback"), and what
// is recorded when one works.
//
// Every bounded step takes the whole time-out from its own start: a TCP
// connect, then the TLS handshake and CONNECT exchange together. A time-out
// ends a connect at once ("deadline has elapsed"); only a failure of the
// handshake or exchange itself moves on to the next TLS attempt.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vyx_common/byte_stream.hpp"
#include "vyx_common/bytes_codec.hpp"
#include "vyx_common/proxy.hpp"

namespace vyx_common {

// A TCP connection to the proxy: a socket bound to `local`, its connect
// bounded by `timeout_ms`, TCP_NODELAY set (a failure to set it ignored).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, IoError>> connect_proxy_socket(
    boost::asio::ip::tcp::endpoint local, boost::asio::ip::tcp::endpoint proxy, uint64_t timeout_ms);

// The CONNECT exchange over a stream connected to the proxy: the request of
// build_connect_request, then the reply (see ConnectReplyReader). Returns
// the bytes that came behind the reply, which belong to the tunnel. A read or
// write that runs into the deadline fails with IoError(deadline_elapsed()).
boost::asio::awaitable<std::expected<Bytes, ProxyConnectError>> http_connect_tunnel(ByteStream& stream,
                                                                                    TargetAddress target,
                                                                                    ProxyEndpoint endpoint,
                                                                                    Deadline deadline);

// The inputs of one run of the built-in TLS road to an HTTPS proxy.
struct HttpsProxyConnect {
  std::optional<boost::asio::ip::tcp::socket> first;  // an open connection to the proxy, used by the first attempt
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint proxy;
  ProxyConnector connector;
  TargetAddress target;
  std::string proxy_url;  // "https://" + proxy_address_text, the key of the TLS caches
  bool kind_cached = false;
  std::optional<bool> accept_invalid;            // none: undecided
  std::optional<bool> accept_invalid_looked_up;  // unchanged by the retry
};

// The built-in TLS attempt and its fallbacks: with accept_invalid undecided
// a retry accepting invalid certificates (warning); else, when no kind was
// cached, one platform TLS attempt (warning); else the error, logged.
boost::asio::awaitable<std::expected<std::unique_ptr<ByteStream>, IoError>> connect_https_proxy(
    HttpsProxyConnect inputs);

// One platform TLS attempt on a new connection to the proxy, recorded as
// PlatformTls with `accept_invalid` when it works.
boost::asio::awaitable<std::expected<std::unique_ptr<ByteStream>, IoError>> connect_https_proxy_platform(
    ProxyConnector connector, boost::asio::ip::tcp::endpoint proxy, boost::asio::ip::tcp::endpoint local,
    TargetAddress target, std::string proxy_url, bool accept_invalid);

// The HTTPS road: the cached kind decides (Plain: "Unreachable, TlsType::Plain
// in HTTPS proxy"; PlatformTls: the platform attempt alone; BuiltinTls or
// nothing: connect_https_proxy over `first`). `first` stays open until the
// road ends, also when no attempt uses it.
boost::asio::awaitable<std::expected<std::unique_ptr<ByteStream>, IoError>> https_proxy_road(
    ProxyConnector connector, boost::asio::ip::tcp::endpoint proxy, boost::asio::ip::tcp::endpoint local,
    TargetAddress target, boost::asio::ip::tcp::socket first);

}  // namespace vyx_common
