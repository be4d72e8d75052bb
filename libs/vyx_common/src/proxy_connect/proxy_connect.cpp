/*
 * Opens a TLS connection to an HTTPS proxy, asks it with CONNECT for a tunnel to the target, and
 * gives back one byte stream. https_proxy_road looks up the TLS kind and certificate choice cached
 * for the proxy's URL and picks the built-in or the platform route. Both routes run tls_attempt,
 * which does the handshake and the CONNECT exchange on a connected socket. A failure travels as an
 * AttemptFailure, whose flag tells builtin_road whether to go on to its next attempt; an opened
 * tunnel has its TLS choice remembered under the proxy URL.
 */
#include "vyx_common/proxy_connect.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>

#include "proxy_connect/connect_reply.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/tcp.hpp"
#include "vyx_common/tls.hpp"
#include "vyx_common/tls_stream.hpp"
#include "vyx_common/tunnel_io.hpp"

namespace vyx_common {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Why a TLS attempt failed, and whether the next attempt may follow: only
// a failure of the handshake or the exchange, never a time-out.
struct AttemptFailure {
  // False ends builtin_road with this failure: a socket that could not be opened or connected, or
  // a deadline that ran out.
  bool proxy_error;
  IoError error;      // what the connect reports
  std::string debug;  // for the log lines
};
using Attempt = std::expected<std::unique_ptr<ByteStream>, AttemptFailure>;

// Keeps an elapsed deadline as the IoError it was, so callers can still recognise it; other errors
// are flattened to their display text and let the next attempt follow.
AttemptFailure from_proxy_error(const ProxyConnectError& e) {
  if (e.kind() == ProxyConnectError::Kind::IoError && is_deadline_elapsed(e.io_error()))
    return {false, e.io_error(), e.debug()};
  return {true, IoError::other(e.display()), e.debug()};
}

// Handshake and CONNECT exchange over one connection, under one deadline.
asio::awaitable<Attempt> tls_attempt(tcp::socket socket, std::shared_ptr<TlsClientConfig> config, bool platform,
                                     std::string server_name, TargetAddress target, ProxyEndpoint endpoint,
                                     uint64_t timeout_ms) {
  // The handshake and the exchange share this time: with 10000 ms and a handshake of 7 s, CONNECT
  // has 3 s left.
  const Deadline deadline = deadline_after_ms(timeout_ms);
  auto tls = co_await TlsByteStream::connect(std::move(socket), std::move(config), std::move(server_name), deadline);
  if (!tls) {
    const IoError& e = tls.error();
    // Built by hand with the flag false, so a slow proxy does not cost a further attempt.
    if (is_deadline_elapsed(e)) co_return std::unexpected(AttemptFailure{false, e, "IoError(" + e.debug() + ")"});
    // Must stand before the general case below, which would report a bad name as a TLS or I/O
    // failure. It matches on the exact message text, so that text and this test have to change
    // together.
    if (e.kind == ErrorKind::InvalidInput && e.message == "invalid dns name")
      co_return std::unexpected(from_proxy_error(ProxyConnectError::address_resolution("invalid dns name")));
    co_return std::unexpected(from_proxy_error(platform ? ProxyConnectError::platform_tls(e.text())
                                                        : ProxyConnectError::io(e)));
  }
  // The tunnel call borrows the stream; ownership stays in tls until the return below.
  auto surplus = co_await http_connect_tunnel(**tls, std::move(target), std::move(endpoint), deadline);
  if (!surplus) co_return std::unexpected(from_proxy_error(surplus.error()));
  // Bytes that came in behind the reply are already off the TLS stream, so they are put in front
  // of it; otherwise the tunnel would lose its first bytes.
  co_return with_prefix(std::move(*tls), std::move(*surplus));
}

// Holds connector by reference across its suspensions, so the caller must keep it alive until this
// finishes; both callers await it at once.
asio::awaitable<Attempt> platform_attempt(const ProxyConnector& connector, tcp::endpoint proxy, tcp::endpoint local,
                                          TargetAddress target, std::string proxy_url, bool accept_invalid) {
  // The TCP connect has a full timeout_ms to itself and tls_attempt starts a new one, so one
  // attempt can last about twice that value.
  auto socket = co_await connect_proxy_socket(local, proxy, connector.timeout_ms);
  if (!socket) co_return std::unexpected(AttemptFailure{false, socket.error(), "IoError(" + socket.error().debug() + ")"});
  auto config = build_platform_tls_config(accept_invalid);
  if (!config) co_return std::unexpected(from_proxy_error(ProxyConnectError::platform_tls(config.error())));
  auto stream = co_await tls_attempt(std::move(*socket), std::move(*config), true, host_to_server_name(connector),
                                     std::move(target), connector.endpoint, connector.timeout_ms);
  // The stream is set once the proxy has answered CONNECT with success, so a refused tunnel
  // records nothing.
  if (stream) remember_tls_choice(proxy_url, TlsType::PlatformTls, accept_invalid);
  co_return stream;
}

// The flag and the debug text end here; callers see just the IoError.
std::expected<std::unique_ptr<ByteStream>, IoError> to_result(Attempt a) {
  if (!a) return std::unexpected(std::move(a.error().error));
  return std::move(*a);
}

// With nothing cached, up to three attempts follow each other: built-in TLS, built-in TLS with
// accept_invalid set, then the platform TLS with the looked-up choice.
asio::awaitable<Attempt> builtin_road(HttpsProxyConnect in) {
  // No co_await inside this expression: g++ 12 may destroy its temporaries twice.
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  if (in.first) socket = std::move(*in.first);
  // Moving the socket out leaves the optional filled, so it is emptied by hand.
  in.first.reset();
  if (!socket.is_open()) {
    auto opened = co_await connect_proxy_socket(in.local, in.proxy, in.connector.timeout_ms);
    if (!opened) co_return std::unexpected(AttemptFailure{false, opened.error(), "IoError(" + opened.error().debug() + ")"});
    socket = std::move(*opened);
  }
  // An unset choice counts as false here, while the fallback test further down tells unset from
  // false.
  const bool accepting = in.accept_invalid == true;
  Attempt result;
  if (auto config = build_tls_client_config(accepting); !config) {
    // A configuration that cannot be built takes the same path through the fallbacks as a failed
    // handshake.
    result = std::unexpected(from_proxy_error(ProxyConnectError::io(IoError::other(config.error()))));
  } else {
    // The target and endpoint are copied, since a later attempt may need them again.
    result = co_await tls_attempt(std::move(socket), std::move(*config), false, host_to_server_name(in.connector),
                                  in.target, in.connector.endpoint, in.connector.timeout_ms);
  }
  if (result) {
    remember_tls_choice(in.proxy_url, TlsType::BuiltinTls, accepting);
    co_return result;
  }
  if (!result.error().proxy_error) co_return result;
  if (!in.accept_invalid) {
    LOG_WARN(kProxyLogTarget,
             "Fall back to the built-in TLS client accepting invalid certificates for the HTTPS proxy server {}: {}",
             in.proxy_url, result.error().debug);
    // The log line above reads in.proxy_url, so the move has to come after it. The retry opens a
    // socket of its own.
    HttpsProxyConnect retry = std::move(in);
    retry.first.reset();
    // Having a value here keeps the next call out of this branch, so the recursion goes one level
    // deep. accept_invalid_looked_up stays as it was for the platform attempt.
    retry.accept_invalid = true;
    co_return co_await builtin_road(std::move(retry));
  }
  // A cached kind rules out the change to the platform TLS, and the failure is final.
  if (!in.kind_cached) {
    LOG_WARN(kProxyLogTarget, "Fall back to the platform TLS for the HTTPS proxy server {}: {}", in.proxy_url,
             result.error().debug);
    co_return co_await platform_attempt(in.connector, in.proxy, in.local, in.target, in.proxy_url,
                                        in.accept_invalid_looked_up == true);
  }
  LOG_ERROR(kProxyLogTarget, "Failed to connect to the HTTPS proxy server: {}.", result.error().debug);
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, IoError>> connect_proxy_socket(tcp::endpoint local, tcp::endpoint proxy,
                                                                         uint64_t timeout_ms) {
  auto fd = new_bound_tcp_socket(local);
  if (!fd) co_return std::unexpected(std::move(fd.error()));
  auto socket = co_await connect_tcp_socket(std::move(*fd), proxy, deadline_after_ms(timeout_ms));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // Failing to set no_delay does not fail the connection.
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  co_return std::move(*socket);
}

// Returns the bytes that followed the reply, which may be none; the stream must outlive the call.
asio::awaitable<std::expected<Bytes, ProxyConnectError>> http_connect_tunnel(ByteStream& stream, TargetAddress target,
                                                                             ProxyEndpoint endpoint,
                                                                             Deadline deadline) {
  auto [host, port] = connect_target_host_port(target);
  std::string request = build_connect_request(host, port, endpoint);
  auto sent = co_await write_all(stream, {reinterpret_cast<const uint8_t*>(request.data()), request.size()}, deadline);
  // Wiped before the result is looked at, so a failed send clears the request too.
  sodium_memzero(request.data(), request.size());
  if (!sent) co_return std::unexpected(ProxyConnectError::io(std::move(sent.error())));

  ConnectReplyReader reader;
  std::vector<uint8_t> buf(kConnectReadBuffer);
  for (;;) {
    auto n = co_await stream.read(buf, deadline);
    if (!n) co_return std::unexpected(ProxyConnectError::io(std::move(n.error())));
    if (*n == 0) co_return std::unexpected(reader.end_of_stream());
    // One read may hold part of the reply or more than it: a 39-byte reply with 5 tunnel bytes
    // behind it succeeds and leaves those 5 in surplus().
    if (auto outcome = reader.feed({buf.data(), *n})) {
      if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
      co_return std::move(reader.surplus());
    }
  }
}

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, IoError>> connect_https_proxy(HttpsProxyConnect inputs) {
  co_return to_result(co_await builtin_road(std::move(inputs)));
}

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, IoError>> connect_https_proxy_platform(
    ProxyConnector connector, tcp::endpoint proxy, tcp::endpoint local, TargetAddress target, std::string proxy_url,
    bool accept_invalid) {
  co_return to_result(co_await platform_attempt(connector, proxy, local, std::move(target), std::move(proxy_url),
                                                accept_invalid));
}

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, IoError>> https_proxy_road(
    ProxyConnector connector, tcp::endpoint proxy, tcp::endpoint local, TargetAddress target, tcp::socket first) {
  // This text is the key for both lookups and for the choice remembered after a success.
  std::string url = "https://" + proxy_address_text(connector.endpoint);
  auto kind = cached_tls_type(url);
  auto accept = cached_accept_invalid_cert(url);
  if (kind == TlsType::Plain) co_return std::unexpected(IoError::other("Unreachable, TlsType::Plain in HTTPS proxy"));
  if (kind == TlsType::PlatformTls) {
    // `first` carries nothing here; it is closed when the road ends.
    auto result = co_await connect_https_proxy_platform(std::move(connector), proxy, local, std::move(target),
                                                        std::move(url), accept == true);
    co_return result;
  }
  // The looked-up choice goes in twice: the retry overwrites the first, the second keeps what was
  // found.
  HttpsProxyConnect in{std::move(first), local, proxy, std::move(connector), std::move(target),
                       std::move(url), kind.has_value(), accept, accept};
  co_return co_await connect_https_proxy(std::move(in));
}

}  // namespace vyx_common
