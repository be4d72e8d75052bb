/*
 * Opens client connections to a server, over WebSocket for ws and wss URLs and over TCP for other
 * addresses. connect_server_socket picks the route; open_websocket fills a request from cached TLS
 * choices and hands it to connect_websocket, which parses the URL, builds a TLS set-up and runs
 * attempt(). A failed attempt can make connect_websocket call itself with other TLS settings,
 * while a timeout ends the call. Within attempt() the steps share one Watchdog: its abort hook is
 * pointed at whichever object is waiting, and its fired flag tells a timeout from other errors.
 */
#include "vyx_common/websocket_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <functional>

#include "vyx_common/log.hpp"
#include "vyx_common/server_address.hpp"
#include "vyx_common/socket_client.hpp"
#include "vyx_common/tls_config.hpp"

namespace vyx_common {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

struct Target {
  std::string host_header;  // the authority without user information
  std::string host;         // what is resolved and named to TLS
  uint16_t port = 0;
  std::string path;         // path and query
  bool secure = false;
};

std::expected<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("URL error: " + parsed.error().message());
  const auto& u = *parsed;
  if (!u.has_authority()) return std::unexpected(std::string("URL error: no authority"));
  std::string authority(u.encoded_authority());
  if (auto at = authority.find('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (u.encoded_host().empty()) return std::unexpected(std::string("URL error: empty host"));
  std::string scheme(u.scheme());
  // Schemes ignore case, so "WSS" must match too. The cast to unsigned char is needed because
  // tolower is undefined for negative values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "ws" && scheme != "wss") return std::unexpected("URL error: unsupported scheme " + scheme);
  Target t;
  t.secure = scheme == "wss";
  t.host_header = authority;
  // An IPv6 host is encoded with brackets, which the resolver does not take: "[::1]" becomes "::1"
  // here, while host_header keeps the brackets.
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string()
                                                         : std::string(u.encoded_host());
  t.port = u.has_port() ? u.port_number() : (t.secure ? 443 : 80);
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// What one attempt ended with.
struct AttemptError {
  // connect_websocket may retry after Failed, but passes Timeout straight to its caller.
  enum class Kind { Timeout, Failed } kind = Kind::Failed;
  std::string message;  // E as the client writes it
  std::string debug;    // E in its diagnostic form
  // Stays 0 unless the server answered the upgrade request with a refusal; declined is set
  // together with it.
  unsigned http_status = 0;
  bool declined = false;
};
using AttemptResult = std::expected<WsConnected, AttemptError>;

AttemptError failed(const boost::system::error_code& ec) {
  AttemptError e;
  e.message = ec.message();
  // The category and number go to the log text only, for example "Connection refused (system:111)"
  // on Linux.
  e.debug = ec.message() + " (" + ec.category().name() + ":" + std::to_string(ec.value()) + ")";
  return e;
}

// Closes whatever is in progress when the time limit passes.
struct Watchdog {
  explicit Watchdog(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool fired = false;
  // Refers to a local of attempt(), so it must be replaced whenever that object is moved from, and
  // emptied before the coroutine ends.
  std::function<void()> abort;
};

// Keeps the TLS set-up alive as long as the connection over it.
class TlsWsConnection final : public WsConnection {
 public:
  TlsWsConnection(std::shared_ptr<TlsClientConfig> config, std::unique_ptr<WsConnection> inner)
      : config_(std::move(config)), inner_(std::move(inner)) {}
  asio::any_io_executor executor() override { return inner_->executor(); }
  void async_read(beast::flat_buffer& buffer, Handler done) override { inner_->async_read(buffer, std::move(done)); }
  bool got_text() const override { return inner_->got_text(); }
  void async_write_binary(asio::const_buffer data, Handler done) override {
    inner_->async_write_binary(data, std::move(done));
  }
  void set_read_limit(size_t max_message) override { inner_->set_read_limit(max_message); }
  void close_transport() override { inner_->close_transport(); }

 private:
  // Declared before inner_ so that it is destroyed after it: members go in reverse order, and the
  // connection must not outlive its TLS set-up.
  std::shared_ptr<TlsClientConfig> config_;
  std::unique_ptr<WsConnection> inner_;
};

template <class NextLayer>
void decorate(websocket::stream<NextLayer>& ws, std::string host_header) {
  // Exactly these fields in this order; the key stays the client's own, so
  // it can check the server's answer to it.
  ws.set_option(websocket::stream_base::decorator([host_header](websocket::request_type& req) {
    // Must be copied out before clear(), which frees the field it is read from.
    std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    req.set(http::field::host, host_header);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
  }));
}

template <class NextLayer>
asio::awaitable<std::expected<void, AttemptError>> ws_handshake(websocket::stream<NextLayer>& ws, const Target& t) {
  decorate(ws, t.host_header);
  // Passed in so that the server's status is still readable when the upgrade is declined, as with
  // 404 giving "Http(status: 404)".
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, t.host_header, t.path, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    AttemptError e = failed(ec);
    if (ec == websocket::error::upgrade_declined) {
      e.declined = true;
      e.http_status = response.result_int();
      e.debug = "Http(status: " + std::to_string(e.http_status) + ")";
    }
    co_return std::unexpected(e);
  }
  co_return std::expected<void, AttemptError>{};
}

// One attempt: resolve, connect, TLS when `config` is set, opening handshake,
// all under one time limit.
asio::awaitable<AttemptResult> attempt(Target t, std::shared_ptr<TlsClientConfig> config, uint64_t timeout_ms) {
  auto ex = co_await asio::this_coro::executor;
  auto dog = std::make_shared<Watchdog>(ex);
  // Set once and not extended between steps: with 5000 ms, a resolve of 2000 and a connect of 1000
  // leave 2000 for everything after.
  dog->timer.expires_at(deadline_after_ms(timeout_ms));
  dog->timer.async_wait([dog](boost::system::error_code ec) {
    if (ec) return;
    dog->fired = true;
    if (dog->abort) dog->abort();
  });
  // Errors come back as values instead of exceptions, so fired can be checked before the error
  // code is.
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto timed_out = [&]() -> AttemptResult {
    AttemptError e;
    e.kind = AttemptError::Kind::Timeout;
    e.message = e.debug = "deadline has elapsed";
    return std::unexpected(e);
  };
  // Runs on every way out of the coroutine. Cancelling cannot recall a handler that is already
  // queued, so abort is emptied as well and such a handler finds nothing to call. Cancelling also
  // releases the handler's share of the Watchdog early.
  struct Disarm {
    std::shared_ptr<Watchdog> dog;
    ~Disarm() {
      dog->abort = nullptr;
      dog->timer.cancel();
    }
  } disarm{dog};

  tcp::resolver resolver(ex);
  dog->abort = [&resolver] { resolver.cancel(); };
  auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), tok);
  // Tested before the error code here and after the later waits: an aborted step reports an
  // ordinary cancellation, which would otherwise count as Failed and start a retry.
  if (dog->fired) co_return timed_out();
  if (rec) co_return std::unexpected(failed(rec));

  tcp::socket socket(ex);
  // Closing the socket ends the pending connect and also stops async_connect from going on to the
  // next resolved address.
  dog->abort = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  auto [cec, connected] = co_await asio::async_connect(socket, results, tok);
  if (dog->fired) co_return timed_out();
  if (cec) co_return std::unexpected(failed(cec));
  boost::system::error_code lec;
  // Read while the socket is still a plain local, before it is moved into a stream below.
  tcp::endpoint local = socket.local_endpoint(lec);
  if (lec) co_return std::unexpected(failed(lec));

  if (!config) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    // The socket has been moved into ws, so the hook must now close it there. No wait lies between
    // the move and this change.
    dog->abort = [&ws] {
      boost::system::error_code ignored;
      ws.next_layer().close(ignored);
    };
    auto shaken = co_await ws_handshake(ws, t);
    if (dog->fired) co_return timed_out();
    if (!shaken) co_return std::unexpected(shaken.error());
    co_return WsConnected{make_ws_connection(std::move(ws)), local};
  }

  using TlsLayer = asio::ssl::stream<tcp::socket>;
  websocket::stream<TlsLayer> ws(std::move(socket), config->context);
  dog->abort = [&ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  };
  // Has to come before the TLS handshake, which uses what is set on the handle. An error here
  // counts as Failed, like a network error.
  if (auto prepared = prepare_tls_connection(*config, ws.next_layer().native_handle(), t.host); !prepared) {
    AttemptError e;
    e.message = e.debug = prepared.error();
    co_return std::unexpected(e);
  }
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, tok);
  if (dog->fired) co_return timed_out();
  if (hec) co_return std::unexpected(failed(hec));
  auto shaken = co_await ws_handshake(ws, t);
  if (dog->fired) co_return timed_out();
  if (!shaken) co_return std::unexpected(shaken.error());
  co_return WsConnected{std::make_unique<TlsWsConnection>(config, make_ws_connection(std::move(ws))), local};
}

// Logs the diagnostic text and builds the caller's error from the shorter message. A declined
// upgrade with status 302 gets the hint about WebSocket support, whereas 404 gets the general
// wording.
IoError give_up(const WsConnectRequest& r, const AttemptError& e) {
  LOG_ERROR(kWebSocketLogTarget, "WebSocket connection failed with tls_type {}: {}, {}", tls_type_name(r.tls_type),
            r.url, e.debug);
  if (e.declined && e.http_status >= 300 && e.http_status <= 399)
    return IoError::other("WebSocket connection failed (" + e.message + "). The server may not support WebSocket.");
  return IoError::other("WebSocket error: " + e.message);
}

}  // namespace

// Makes one attempt with the given settings and calls itself for the next. Starting from
// BuiltinTls with no recorded type and accept_invalid not set, the order is BuiltinTls, BuiltinTls
// waived, PlatformTls, PlatformTls waived, then give_up: four attempts at most.
asio::awaitable<std::expected<WsConnected, IoError>> connect_websocket(WsConnectRequest request) {
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(IoError::custom(ErrorKind::InvalidInput, target.error()));
  const bool waive = request.accept_invalid == true;

  std::shared_ptr<TlsClientConfig> config;
  if (request.tls_type == TlsType::PlatformTls) {
    auto made = build_platform_tls_config(waive);
    if (!made) co_return std::unexpected(IoError::other(made.error()));
    config = std::move(*made);
  } else if (request.tls_type == TlsType::BuiltinTls) {
    auto made = build_tls_client_config(waive);
    if (!made) {
      LOG_WARN(kWebSocketLogTarget, "Failed to get client config: {}, fallback to default connector", made.error());
      // The client's default set-up: the platform one, verifying.
      auto fallback = build_platform_tls_config(false);
      if (!fallback) co_return std::unexpected(IoError::other(fallback.error()));
      config = std::move(*fallback);
    } else {
      config = std::move(*made);
    }
  }
  // attempt() takes a null config as the sign to speak plain WebSocket, so a ws URL must not carry
  // one.
  if (!target->secure) config.reset();

  auto result = co_await attempt(*target, config, request.timeout_ms);
  if (result) {
    // Reached only after the full opening handshake, so settings from failed attempts are not
    // remembered.
    remember_tls_choice(request.url, request.tls_type, waive);
    co_return std::move(*result);
  }
  const AttemptError& e = result.error();
  // No retry follows a timeout. Since every attempt gets the full timeout_ms, failures just short
  // of the limit can still add up: four attempts at 5000 ms may take nearly 20 seconds.
  if (e.kind == AttemptError::Kind::Timeout) co_return std::unexpected(IoError::custom(ErrorKind::TimedOut, e.message));

  // The copy carries the URL, the time limit and initial_accept_invalid unchanged; the branches
  // below alter just the TLS choice.
  WsConnectRequest next = request;
  if (request.tls_type == TlsType::BuiltinTls && !request.accept_invalid) {
    LOG_WARN(kWebSocketLogTarget, "BuiltinTls failed, accepting invalid certificates next: {}, {}", request.url,
             e.debug);
    next.accept_invalid = true;
  } else if (request.tls_type == TlsType::BuiltinTls && !request.tls_type_recorded) {
    LOG_WARN(kWebSocketLogTarget, "BuiltinTls failed, trying PlatformTls next: {}, {}", request.url, e.debug);
    next.tls_type = TlsType::PlatformTls;
    // Goes back to the value the first call began with, because the BuiltinTls steps may have
    // changed accept_invalid on the way here.
    next.accept_invalid = request.initial_accept_invalid;
    next.tls_type_recorded = false;
  } else if (request.tls_type == TlsType::PlatformTls && !request.accept_invalid) {
    LOG_WARN(kWebSocketLogTarget, "PlatformTls failed, accepting invalid certificates next: {}, {}", request.url,
             e.debug);
    next.accept_invalid = true;
  } else {
    co_return std::unexpected(give_up(request, e));
  }
  co_return co_await connect_websocket(std::move(next));
}

asio::awaitable<std::expected<WsMessageStream, IoError>> open_websocket(std::string url, uint64_t timeout_ms) {
  WsConnectRequest request;
  auto kind = cached_tls_type(url);
  auto accept = cached_accept_invalid_cert(url);
  request.url = url;
  request.timeout_ms = timeout_ms;
  request.tls_type = kind.value_or(TlsType::BuiltinTls);
  request.accept_invalid = accept;
  request.initial_accept_invalid = accept;
  // A type found in the cache stops the switch from BuiltinTls to PlatformTls; without one,
  // BuiltinTls is a mere starting point and the switch stays open.
  request.tls_type_recorded = kind.has_value();
  auto connected = co_await connect_websocket(std::move(request));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // The same limit is handed on to the stream, so timeout_ms is not used up by connecting.
  co_return WsMessageStream(std::move(connected->connection), connected->local_address, timeout_ms);
}

asio::awaitable<std::expected<MessageStream, IoError>> connect_server_socket(std::string address,
                                                                             uint64_t timeout_ms) {
  std::string url = to_websocket_url(address);
  if (url.starts_with("ws://") || url.starts_with("wss://")) {
    auto ws = co_await open_websocket(std::move(url), timeout_ms);
    if (!ws) co_return std::unexpected(std::move(ws.error()));
    co_return MessageStream(std::move(*ws));
  }
  // Uses the address as the caller gave it, not the converted url.
  auto tcp_stream = co_await connect_through_proxy(std::move(address), std::nullopt, timeout_ms);
  if (!tcp_stream) co_return std::unexpected(std::move(tcp_stream.error()));
  co_return MessageStream(std::move(*tcp_stream));
}

}  // namespace vyx_common
