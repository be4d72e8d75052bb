/*
 * Opens outgoing TCP message streams, either straight to the target or through the configured
 * proxy. connect_through_proxy reads the proxy settings and picks the road: direct_road resolves
 * the target and tries its addresses in turn, proxy_road connects to the proxy and has it open a
 * tunnel. connect_direct skips the settings and makes a single attempt. Failures travel back as
 * IoError values through std::expected, and the coroutines own their strings and sockets while
 * they wait.
 */
#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <charconv>

#include "socket_client/socks5.hpp"
#include "vyx_common/endpoint_text.hpp"
#include "vyx_common/tunnel_io.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/proxy.hpp"
#include "vyx_common/proxy_connect.hpp"
#include "vyx_common/socket_client.hpp"
#include "vyx_common/tcp.hpp"

namespace vyx_common {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The local end must have the same address family as the remote one for the connect to work; port
// 0 lets the system choose a free port.
tcp::endpoint unspecified_like(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? tcp::endpoint(tcp::v6(), 0) : tcp::endpoint(tcp::v4(), 0);
}

// An elapsed deadline is passed on as it is, so callers can still recognise a timeout. Other proxy
// errors are reduced to their text.
IoError proxy_failure(const ProxyConnectError& e) {
  if (e.kind() == ProxyConnectError::Kind::IoError && is_deadline_elapsed(e.io_error())) return e.io_error();
  return IoError::other(e.display());
}

// "a.b.c.d:port" or "[v6]:port" as one socket address.
std::optional<tcp::endpoint> socket_address_literal(std::string_view text) {
  auto target = parse_target_address(text);
  if (!target || !target->ip) return std::nullopt;
  return target->ip;
}

// Takes only a view of the text, so the caller must keep the string alive until the await ends;
// direct_road holds it in its own frame.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, IoError>> resolve_target(std::string_view text) {
  if (auto literal = socket_address_literal(text)) co_return std::vector<tcp::endpoint>{*literal};
  // The last colon splits host from port, so "example.com:443" gives "example.com" and 443.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    co_return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "invalid socket address"));
  std::string_view port_text = text.substr(colon + 1);
  // from_chars takes no plus sign, so one is removed here: "+80" reads as 80, while "++80" and
  // "+-80" are refused.
  if (port_text.size() > 1 && port_text[0] == '+' && port_text[1] != '-' && port_text[1] != '+')
    port_text.remove_prefix(1);
  uint16_t port = 0;
  // Reading into uint16_t sets the range: "70000" overflows and "-5" does not parse, and both fail
  // before any look-up is made.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    co_return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "invalid port value"));
  std::string host(text.substr(0, colon));
  // The look-up runs on the resolver's own thread; the task waits for it.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple returns the error as a value instead of throwing, and numeric_service keeps the port
  // from being looked up as a service name.
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(IoError::other("failed to lookup address information: " + rec.message()));
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

// One attempt: bound socket, bounded connect, TCP_NODELAY, local address.
// none: this address did not connect (the error is dropped).
asio::awaitable<std::optional<std::expected<TcpMessageStream, IoError>>> try_address(
    tcp::endpoint address, std::optional<tcp::endpoint> local, uint64_t timeout_ms) {
  auto fd = new_bound_tcp_socket(local.value_or(unspecified_like(address)));
  if (!fd) co_return std::nullopt;
  // The deadline is computed afresh for each attempt, so three silent addresses at 1000 ms each
  // can take about 3 seconds together.
  auto socket = co_await connect_tcp_socket(std::move(*fd), address, deadline_after_ms(timeout_ms));
  if (!socket) co_return std::nullopt;
  boost::system::error_code ignored;
  // A failure to set the option is ignored, since the connection works without it.
  socket->set_option(tcp::no_delay(true), ignored);
  co_return TcpMessageStream::over_socket(std::move(*socket));
}

asio::awaitable<std::expected<TcpMessageStream, IoError>> direct_road(std::string target,
                                                                      std::optional<tcp::endpoint> local,
                                                                      uint64_t timeout_ms) {
  auto addresses = co_await resolve_target(target);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  for (const auto& address : *addresses) {
    auto attempt = co_await try_address(address, local, timeout_ms);
    // This tests only the outer optional. Once an address has connected, its result is final: an
    // error from setting up the stream is returned and the remaining addresses are not tried.
    if (attempt) co_return std::move(*attempt);
  }
  co_return std::unexpected(IoError::other("Failed to connect to " + target));
}

// Unlike direct_road, this does not resolve the target: a host name goes to the proxy handshake as
// parsed. Connecting and the handshake that follows have separate time limits.
asio::awaitable<std::expected<TcpMessageStream, IoError>> proxy_road(ProxyConnector connector, std::string target_text,
                                                                     std::optional<tcp::endpoint> local) {
  LOG_TRACE(kProxyLogTarget, "Connect to proxy server");
  auto proxy = resolve_proxy_socket_address(connector);
  if (!proxy) co_return std::unexpected(proxy_failure(proxy.error()));
  // Parsed before a socket is opened, so a malformed target costs no connection to the proxy.
  auto target = parse_target_address(target_text);
  if (!target) co_return std::unexpected(proxy_failure(ProxyConnectError::target_parse(target.error())));
  const tcp::endpoint bind_to = local.value_or(unspecified_like(*proxy));
  auto socket = co_await connect_proxy_socket(bind_to, *proxy, connector.timeout_ms);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  boost::system::error_code ec;
  // Read now because the socket is moved into a stream or tunnel below and cannot be asked
  // afterwards.
  tcp::endpoint local_address = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(IoError::os(ec.value()));

  std::unique_ptr<ByteStream> stream;
  switch (connector.endpoint.kind) {
    case ProxyEndpoint::Kind::Http: {
      LOG_TRACE(kProxyLogTarget, "Connect to remote http proxy server: {}", endpoint_text(*proxy));
      auto tcp_stream = std::make_unique<TcpByteStream>(std::move(*socket));
      // This deadline starts after the connect has finished, so with 5000 ms the two steps may
      // take up to about 10 seconds.
      auto surplus = co_await http_connect_tunnel(*tcp_stream, std::move(*target), connector.endpoint,
                                                  deadline_after_ms(connector.timeout_ms));
      if (!surplus) co_return std::unexpected(proxy_failure(surplus.error()));
      // The surplus handed back by the handshake is placed in front of the stream, so that the
      // first reader gets those bytes instead of losing them.
      stream = with_prefix(std::move(tcp_stream), std::move(*surplus));
      break;
    }
    case ProxyEndpoint::Kind::Https: {
      LOG_TRACE(kProxyLogTarget, "Connect to remote https proxy server: {}", endpoint_text(*proxy));
      auto tunnel = co_await https_proxy_road(connector, *proxy, bind_to, std::move(*target), std::move(*socket));
      // This error is already an IoError and is passed on as it is; only the HTTP case has to
      // convert through proxy_failure.
      if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
      stream = std::move(*tunnel);
      break;
    }
    case ProxyEndpoint::Kind::Socks5: {
      LOG_TRACE(kProxyLogTarget, "Connect to remote socket5 proxy server: {}", endpoint_text(*proxy));
      auto tcp_stream = std::make_unique<TcpByteStream>(std::move(*socket));
      auto done = co_await socks5_connect(*tcp_stream, std::move(*target), connector.endpoint.credentials,
                                          deadline_after_ms(connector.timeout_ms));
      if (!done) co_return std::unexpected(std::move(done.error()));
      // The stream is handed over only after the handshake succeeded; on the error return above,
      // tcp_stream is destroyed with the coroutine frame.
      stream = std::move(tcp_stream);
      break;
    }
  }
  co_return TcpMessageStream(std::move(stream), local_address);
}

}  // namespace

// With a proxy configured, a failure on its road is returned to the caller and never falls back to
// a direct connection.
asio::awaitable<std::expected<TcpMessageStream, IoError>> connect_through_proxy(std::string target,
                                                                                std::optional<tcp::endpoint> local,
                                                                                uint64_t timeout_ms) {
  auto socks = config2_socks();
  if (!socks) co_return co_await direct_road(std::move(target), local, timeout_ms);
  auto connector = parse_proxy_endpoint(socks->proxy, timeout_ms);
  if (!connector) co_return std::unexpected(proxy_failure(connector.error()));
  // Both parts must be set. With a user name but no password, the endpoint keeps whatever
  // parse_proxy_endpoint gave it.
  if (!socks->username.empty() && !socks->password.empty())
    set_proxy_credentials(connector->endpoint, socks->username, socks->password);
  co_return co_await proxy_road(std::move(*connector), std::move(target), local);
}

// The target is already an address, so there is no look-up and no second address to try.
asio::awaitable<std::expected<TcpMessageStream, IoError>> connect_direct(tcp::endpoint target,
                                                                         std::optional<tcp::endpoint> local,
                                                                         uint64_t timeout_ms) {
  auto attempt = co_await try_address(target, local, timeout_ms);
  if (attempt) co_return std::move(*attempt);
  co_return std::unexpected(IoError::other("Failed to connect to " + endpoint_text(target)));
}

asio::awaitable<std::expected<tcp::endpoint, IoError>> ipv6_via_wildcard_dns(tcp::endpoint target) {
  std::string name = target.address().to_string() + "." + std::string(kWildcardDnsDomain);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(name, std::to_string(target.port()),
                                                       tcp::resolver::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::other("failed to lookup address information: " + ec.message()));
  for (const auto& r : results)
    if (r.endpoint().address().is_v6()) co_return r.endpoint();
  co_return std::unexpected(IoError::other("Failed to get ipv6 from " + std::string(kWildcardDnsDomain)));
}

}  // namespace vyx_common
