// Connects directly and through real proxies (tinyproxy, microsocks, dante,
// nginx in front of tinyproxy), and through scripted fakes for what real
// programs cannot do.
#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/message_stream.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/proxy.hpp"
#include "vyx_common/socket_client.hpp"
#include "vyx_common/tls.hpp"
#include "vyx_common/tls_config.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/net_peers.hpp"

using namespace vyx_common;
using namespace vyx_common::test;
namespace asio = boost::asio;

namespace {

class Connect : public vyx_test::RecordsTest {
 protected:
  void TearDown() override {
    reset_tls_fallback_cache();
    reset_tls_trust_hooks();
  }

  std::expected<MessageStream, IoError> connect(std::string target, uint64_t timeout_ms = 10000,
                                                std::optional<asio::ip::tcp::endpoint> local = std::nullopt) {
    auto made = run_sync(ctx, connect_through_proxy(std::move(target), local, timeout_ms));
    if (!made) return std::unexpected(made.error());
    return MessageStream(std::move(*made));
  }
  // The error text of a connect that must fail.
  std::string failure(std::string target, uint64_t timeout_ms = 10000) {
    auto s = connect(std::move(target), timeout_ms);
    return s ? std::string("connected") : s.error().text();
  }
  static void use_proxy(const std::string& url, const std::string& user = "", const std::string& password = "") {
    config2_set_socks(Socks5Server{url, user, password});
  }
  // One envelope out and the same one back through an echo peer.
  void expect_echo(MessageStream& stream, int32_t serial = 7) {
    RendezvousEnvelope query;
    query.set<kNatProbeQueryField>({serial, {}});
    ASSERT_TRUE(run_sync(ctx, send_proto_message(stream, query)));
    auto reply = run_sync(ctx, next_payload_within(stream, 10000));
    ASSERT_TRUE(reply && *reply) << (reply ? "end" : reply.error().text());
    auto parsed = parse_rendezvous_envelope(**reply);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, query);
  }

  asio::io_context ctx;
  EchoServer echo;
};

TEST_F(Connect, DirectRoad) {
  auto stream = connect(echo.address());
  ASSERT_TRUE(stream) << stream.error().text();
  expect_echo(*stream);
  EXPECT_EQ(stream->local_address().address(), kLoopback);
  EXPECT_NE(stream->local_address().port(), 0);

  auto by_name = connect("localhost:" + std::to_string(echo.port()));
  ASSERT_TRUE(by_name) << by_name.error().text();
  expect_echo(*by_name);

  uint16_t closed = free_port();
  EXPECT_EQ(failure("127.0.0.1"), "invalid socket address");
  EXPECT_EQ(failure("localhost:http"), "invalid port value");
  EXPECT_EQ(failure("localhost:65536"), "invalid port value");
  EXPECT_EQ(failure("127.0.0.1:" + std::to_string(closed)), "Failed to connect to 127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(failure("localhost:" + std::to_string(closed)), "Failed to connect to localhost:" + std::to_string(closed));
  // Bound to a given local address.
  auto bound = connect(echo.address(), 10000, asio::ip::tcp::endpoint(kLoopback, 0));
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->local_address().address(), kLoopback);
}

TEST_F(Connect, HttpProxyThroughTinyproxy) {
  Tinyproxy proxy;
  use_proxy(proxy.url());
  vyx_test::LogCapture capture;
  auto stream = connect(echo.address());
  ASSERT_TRUE(stream) << stream.error().text();
  expect_echo(*stream, 1);
  expect_echo(*stream, 2);
  // The proxy road's trace lines, in order.
  std::vector<std::string> trace;
  for (auto& l : capture.lines())
    if (l.target == kProxyLogTarget) trace.push_back(l.message);
  EXPECT_EQ(trace, (std::vector<std::string>{"Connect to proxy server", "Resolving socket address",
                                             "Connect to remote http proxy server: 127.0.0.1:" +
                                                 std::to_string(proxy.port)}));
  // Bad targets fail before any connection to the proxy.
  EXPECT_EQ(failure("no-port"), "Target parse error: Target address is invalid: invalid address format");
  EXPECT_EQ(failure(std::string(256, 'a') + ":80"), "Target parse error: Target address is invalid: overlong domain");
}

TEST_F(Connect, TinyproxyWithBasicAuth) {
  Tinyproxy proxy("user", "secret");
  use_proxy(proxy.url());
  EXPECT_EQ(failure(echo.address()), "The HTTP code is not equal 200: 407");
  // Credentials it refuses are answered 401 by tinyproxy.
  use_proxy(proxy.url(), "user", "wrong");
  EXPECT_EQ(failure(echo.address()), "The HTTP code is not equal 200: 401");
  // Stored credentials, or the URL's own.
  use_proxy(proxy.url(), "user", "secret");
  auto stored = connect(echo.address());
  ASSERT_TRUE(stored) << stored.error().text();
  expect_echo(*stored);
  use_proxy("http://user:secret@127.0.0.1:" + std::to_string(proxy.port));
  auto from_url = connect(echo.address());
  ASSERT_TRUE(from_url) << from_url.error().text();
  expect_echo(*from_url);
  // A user name without a password leaves the URL's credentials in force.
  use_proxy("http://user:secret@127.0.0.1:" + std::to_string(proxy.port), "other", "");
  EXPECT_TRUE(connect(echo.address()));
}

TEST_F(Connect, Socks5ThroughMicrosocks) {
  Microsocks proxy;
  use_proxy(proxy.url());
  auto by_ip = connect(echo.address());
  ASSERT_TRUE(by_ip) << by_ip.error().text();
  expect_echo(*by_ip);
  auto by_name = connect("localhost:" + std::to_string(echo.port()));
  ASSERT_TRUE(by_name) << by_name.error().text();
  expect_echo(*by_name);
  // A bare address reads as a SOCKS5 proxy.
  use_proxy("127.0.0.1:" + std::to_string(proxy.port));
  EXPECT_TRUE(connect(echo.address()));
  EXPECT_EQ(failure("127.0.0.1:" + std::to_string(free_port())), "Connection refused");
}

TEST_F(Connect, Socks5WithPassword) {
  Microsocks proxy("user", "secret");
  use_proxy(proxy.url(), "user", "secret");
  auto stream = connect(echo.address());
  ASSERT_TRUE(stream) << stream.error().text();
  expect_echo(*stream);
  use_proxy(proxy.url(), "user", "wrong");
  auto refused = failure(echo.address());
  EXPECT_TRUE(refused.starts_with("Password auth failure, code: ") && !refused.ends_with(" 0")) << refused;
  use_proxy(proxy.url());
  EXPECT_EQ(failure(echo.address()), "No acceptable auth methods");
}

TEST_F(Connect, Socks5RulesetRefusal) {
  DanteRefusing proxy;
  use_proxy(proxy.url());
  EXPECT_EQ(failure(echo.address()), "Connection not allowed by ruleset");
}

TEST_F(Connect, ProxySettingErrorsNeverFallBackToDirect) {
  use_proxy("ftp://127.0.0.1");
  EXPECT_EQ(failure(echo.address()), "The url is error: ftp");
  use_proxy("proxy.example:8080");
  EXPECT_EQ(failure(echo.address()), "The url is error: proxy.example:8080");
  use_proxy("user:secret@proxy.example:3128");
  EXPECT_EQ(failure(echo.address()), "The url is error: user:***@proxy.example:3128");
  uint16_t closed = free_port();
  use_proxy("http://127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(failure(echo.address()), "Connection refused (os error 111)");
}

// A SOCKS5 proxy scripted per connection: for each reply of the script it
// reads one message of the client and answers with the reply's bytes (an
// empty reply: closes instead). After the script it closes, or, with
// `hold`, keeps the connection until the client closes it.
class ScriptedSocks5 {
 public:
  ScriptedSocks5(std::vector<std::string> replies, bool hold)
      : server_([=, this](UniqueFd fd) {
          uint8_t buf[512];
          for (const auto& reply : replies) {
            if (poll_read(fd.get(), buf, sizeof buf, server_.stopping()) <= 0 || reply.empty()) return;
            peer_write(fd.get(), from_hex(reply));
          }
          while (hold && poll_read(fd.get(), buf, sizeof buf, server_.stopping()) > 0) {
          }
        }) {}
  std::string url() const { return "socks5://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  ThreadedServer server_;
};

// The SOCKS5 client's own texts, for every reply code and every protocol
// fault it checks. A tunnel that opens carries the frame "04 01" that the
// proxy sent right behind its reply, so the bound address was read to its
// exact length.
TEST_F(Connect, Socks5RepliesFromAScriptedProxy) {
  const std::string no_auth = "05 00", bound = " 01 7f000001 0050", frame = " 04 01";
  const std::string long_text(256, 'x');
  const struct {
    const char* what;
    std::string user, password;
    std::vector<std::string> replies;
    std::string outcome;  // the error text, or "tunnel " and the frame's payload
  } cases[] = {
      {"code 1", "", "", {no_auth, "05 01 00" + bound}, "General SOCKS server failure"},
      {"code 2", "", "", {no_auth, "05 02 00" + bound}, "Connection not allowed by ruleset"},
      {"code 3", "", "", {no_auth, "05 03 00" + bound}, "Network unreachable"},
      {"code 4", "", "", {no_auth, "05 04 00" + bound}, "Host unreachable"},
      {"code 5", "", "", {no_auth, "05 05 00" + bound}, "Connection refused"},
      {"code 6", "", "", {no_auth, "05 06 00" + bound}, "TTL expired"},
      {"code 7", "", "", {no_auth, "05 07 00" + bound}, "Command not supported"},
      {"code 8", "", "", {no_auth, "05 08 00" + bound}, "Address type not supported"},
      {"code 9", "", "", {no_auth, "05 09 00" + bound}, "Unknown error"},
      {"code 255", "", "", {no_auth, "05 ff 00" + bound}, "Unknown error"},
      {"IPv4 bound address", "", "", {no_auth, "05 00 00" + bound + frame}, "tunnel 01"},
      {"domain bound address", "", "", {no_auth, "05 00 00 03 03 616263 0050" + frame}, "tunnel 01"},
      {"IPv6 bound address", "", "", {no_auth, "05 00 00 04 00000000000000000000000000000001 0050" + frame},
       "tunnel 01"},
      {"method choice of another version", "", "", {"04 00"}, "Invalid response version"},
      {"no acceptable method", "", "", {"05 ff"}, "No acceptable auth methods"},
      {"a method never offered", "", "", {"05 01"}, "Unknown auth method"},
      {"password asked for, none given", "", "", {"05 02"}, "Authorization required"},
      {"password accepted", "user", "secret", {"05 02", "01 00", "05 00 00" + bound + frame}, "tunnel 01"},
      {"password refused", "user", "secret", {"05 02", "01 03"}, "Password auth failure, code: 3"},
      {"password status of another version", "user", "secret", {"05 02", "05 00"}, "Invalid response version"},
      {"user name too long", long_text, "secret", {}, "Invalid auth values: username length should between 1 to 255"},
      {"password too long", "user", long_text, {}, "Invalid auth values: password length should between 1 to 255"},
      {"reply of another version", "", "", {no_auth, "04 00 00" + bound}, "Invalid response version"},
      {"reserved byte set", "", "", {no_auth, "05 00 01" + bound}, "Invalid reserved byte"},
      {"unknown address type", "", "", {no_auth, "05 00 00 02 00000000"}, "Unknown address type"},
      {"closed before the reply", "", "", {no_auth, ""}, "Proxy server unreachable"},
      {"closed inside the bound address", "", "", {no_auth, "05 00 00 01 7f00"}, "Proxy server unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSocks5 proxy(c.replies, c.outcome.starts_with("tunnel "));
    use_proxy(proxy.url(), c.user, c.password);
    auto stream = connect(echo.address());
    std::string outcome;
    if (!stream) {
      outcome = stream.error().text();
    } else {
      auto got = run_sync(ctx, next_payload_within(*stream, 10000));
      outcome = got && *got ? "tunnel " + to_hex(**got) : "nothing";
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// A proxy scripted per connection: reads the request, then sends `reply`
// and either keeps the connection or closes it.
class ScriptedProxy {
 public:
  ScriptedProxy(std::string reply, bool close_after, bool echo_after = false)
      : server_([=, this](UniqueFd fd) {
          auto request = read_request_head(fd.get(), server_.stopping());
          if (!request) return;
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
          }
          peer_write(fd.get(), {reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
          if (close_after) return;
          uint8_t buf[4096];
          for (;;) {
            ssize_t n = poll_read(fd.get(), buf, sizeof buf, server_.stopping());
            if (n <= 0) return;
            if (echo_after) peer_write(fd.get(), {buf, static_cast<size_t>(n)});
          }
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
  ThreadedServer server_;
};

TEST_F(Connect, HttpTunnelRepliesFromAScriptedProxy) {
  {
    // The frame that came with the reply is read first.
    ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n\x14\xa2\x01\x02\x08\x03", false, true);
    use_proxy(proxy.url());
    auto stream = connect("[::1]:443");
    ASSERT_TRUE(stream) << stream.error().text();
    auto first = run_sync(ctx, next_payload_within(*stream, 10000));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(to_hex(**first), "a20102080" "3");
    expect_echo(*stream);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
  }
  {
    ScriptedProxy proxy("HTTP/1.1 200 OK\r\n", true);
    use_proxy(proxy.url(), "u", "p");
    EXPECT_EQ(failure("h.example:21116"), "The end of file is reached");
    EXPECT_EQ(proxy.requests()[0],
              "CONNECT h.example:21116 HTTP/1.1\r\nHost: h.example:21116\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  }
  {
    // A proxy that never answers: the exchange has its own time-out.
    ScriptedProxy proxy("", false);
    use_proxy(proxy.url());
    EXPECT_EQ(failure("h.example:1", 300), "deadline has elapsed");
  }
}

// An HTTPS proxy: nginx with the certificate, in front of tinyproxy, behind
// a forwarder that counts the connections made to it.
struct HttpsProxy {
  HttpsProxy(const std::string& cert, const std::string& key)
      : nginx(cert, key, tinyproxy.port), counter(nginx.port) {}
  std::string url() const { return "https://127.0.0.1:" + std::to_string(counter.port()); }
  std::string key() const { return "127.0.0.1:" + std::to_string(counter.port()); }
  Tinyproxy tinyproxy;
  NginxTlsFront nginx;
  CountingForwarder counter;
};

class HttpsProxyConnect : public Connect {
 protected:
  void SetUp() override {
    Connect::SetUp();
    // The test CA is a system root of neither set-up unless a case says so.
    tls_trust_hooks().system_roots = [] { return RootCertificates{}; };
    tls_trust_hooks().platform_roots = [] { return RootCertificates{}; };
  }
  void trust_in_builtin() {
    tls_trust_hooks().system_roots = [this] { return RootCertificates{{certs.ca_der}, {}}; };
  }
  void trust_in_platform() {
    tls_trust_hooks().platform_roots = [this] { return RootCertificates{{certs.ca_der}, {}}; };
  }
  std::vector<std::string> proxy_lines(const vyx_test::LogCapture& c, log::Level level) {
    std::vector<std::string> out;
    for (auto& l : c.lines())
      if (l.target == kProxyLogTarget && l.level == level) out.push_back(l.message);
    return out;
  }
  TempDir dir;
  TestCertificates certs{dir};
};

TEST_F(HttpsProxyConnect, ValidCertificate) {
  trust_in_builtin();
  HttpsProxy proxy(certs.valid_cert, certs.valid_key);
  use_proxy(proxy.url());
  vyx_test::LogCapture capture;
  auto stream = connect(echo.address());
  ASSERT_TRUE(stream) << stream.error().text();
  expect_echo(*stream);
  EXPECT_EQ(proxy.counter.connections(), 1);
  EXPECT_TRUE(proxy_lines(capture, log::Level::Warn).empty());
  EXPECT_EQ(cached_tls_type(proxy.url()), TlsType::BuiltinTls);
  auto again = connect(echo.address());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(proxy.counter.connections(), 2);
  // Recorded whatever the option; read back only with it.
  config2_set_option(std::string(kAllowInsecureTlsFallback), "Y");
  EXPECT_EQ(cached_accept_invalid_cert(proxy.url()), false);
}

TEST_F(HttpsProxyConnect, SelfSignedWithoutTheOption) {
  HttpsProxy proxy(certs.self_signed_cert, certs.self_signed_key);
  use_proxy(proxy.url());
  vyx_test::LogCapture capture;
  auto text = failure(echo.address());
  EXPECT_TRUE(text.starts_with("The native tls error: invalid peer certificate: ")) << text;
  // Built-in verifying on the first connection, then the platform set-up verifying on its own.
  EXPECT_EQ(proxy.counter.connections(), 2);
  auto warnings = proxy_lines(capture, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Fall back to the platform TLS for the HTTPS proxy server " + proxy.url()))
      << warnings[0];
  EXPECT_TRUE(proxy_lines(capture, log::Level::Error).empty());
  EXPECT_EQ(cached_tls_type(proxy.url()), std::nullopt);
}

TEST_F(HttpsProxyConnect, PlatformAcceptsWhatTheBuiltInClientRejects) {
  trust_in_platform();
  HttpsProxy proxy(certs.valid_cert, certs.valid_key);
  use_proxy(proxy.url());
  auto stream = connect(echo.address());
  ASSERT_TRUE(stream) << stream.error().text();
  expect_echo(*stream);
  EXPECT_EQ(proxy.counter.connections(), 2);
  EXPECT_EQ(cached_tls_type(proxy.url()), TlsType::PlatformTls);
  config2_set_option(std::string(kAllowInsecureTlsFallback), "Y");
  EXPECT_EQ(cached_accept_invalid_cert(proxy.url()), false);
  // The next connect goes to the platform set-up at once, on a connection of
  // its own (the road's first connection carries nothing).
  auto again = connect(echo.address());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(proxy.counter.connections(), 4);
}

TEST_F(HttpsProxyConnect, SelfSignedWithTheOption) {
  config2_set_option(std::string(kAllowInsecureTlsFallback), "Y");
  HttpsProxy proxy(certs.self_signed_cert, certs.self_signed_key);
  use_proxy(proxy.url());
  vyx_test::LogCapture capture;
  auto stream = connect(echo.address());
  ASSERT_TRUE(stream) << stream.error().text();
  expect_echo(*stream);
  EXPECT_EQ(proxy.counter.connections(), 2);
  auto warnings = proxy_lines(capture, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      "Fall back to the built-in TLS client accepting invalid certificates for the HTTPS proxy server " + proxy.url()))
      << warnings[0];
  EXPECT_EQ(cached_tls_type(proxy.url()), TlsType::BuiltinTls);
  EXPECT_EQ(cached_accept_invalid_cert(proxy.url()), true);
  // One accepting attempt on the next connect.
  capture.clear();
  auto again = connect(echo.address());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(proxy.counter.connections(), 3);
  EXPECT_TRUE(proxy_lines(capture, log::Level::Warn).empty());
}

TEST_F(HttpsProxyConnect, CachedKindWithDecidedFlagTriesOnce) {
  config2_set_option(std::string(kAllowInsecureTlsFallback), "Y");
  HttpsProxy proxy(certs.self_signed_cert, certs.self_signed_key);
  use_proxy(proxy.url());
  remember_tls_choice(proxy.url(), TlsType::BuiltinTls, false);
  vyx_test::LogCapture capture;
  auto text = failure(echo.address());
  EXPECT_TRUE(text.starts_with("IO Error: invalid peer certificate: ")) << text;
  EXPECT_EQ(proxy.counter.connections(), 1);
  auto errors = proxy_lines(capture, log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to connect to the HTTPS proxy server: IoError(")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(".")) << errors[0];

  // A cached platform kind fails once and leaves the caches alone.
  remember_tls_choice(proxy.url(), TlsType::PlatformTls, false);
  capture.clear();
  EXPECT_TRUE(failure(echo.address()).starts_with("The native tls error: "));
  EXPECT_EQ(cached_tls_type(proxy.url()), TlsType::PlatformTls);
  EXPECT_TRUE(proxy_lines(capture, log::Level::Error).empty());

  remember_tls_choice(proxy.url(), TlsType::Plain, false);
  EXPECT_EQ(failure(echo.address()), "Unreachable, TlsType::Plain in HTTPS proxy");
}

TEST_F(HttpsProxyConnect, ProxyAnswering407GoesThroughTheFallbacks) {
  trust_in_builtin();
  trust_in_platform();
  Tinyproxy authed("user", "secret");
  NginxTlsFront nginx(certs.valid_cert, certs.valid_key, authed.port);
  CountingForwarder counter(nginx.port);
  use_proxy("https://127.0.0.1:" + std::to_string(counter.port()));
  EXPECT_EQ(failure(echo.address()), "The HTTP code is not equal 200: 407");
  EXPECT_EQ(counter.connections(), 2);  // built-in, then platform
  config2_set_option(std::string(kAllowInsecureTlsFallback), "Y");
  EXPECT_EQ(failure(echo.address()), "The HTTP code is not equal 200: 407");
  EXPECT_EQ(counter.connections(), 5);  // built-in, built-in accepting, platform
  use_proxy("https://127.0.0.1:" + std::to_string(counter.port()), "user", "secret");
  auto stream = connect(echo.address());
  ASSERT_TRUE(stream) << stream.error().text();
  expect_echo(*stream);
}

// Nothing cached and the flag undecided: the accepting built-in attempt
// meets the 407, and the platform attempt after it verifies again.
TEST_F(HttpsProxyConnect, SelfSignedProxyAnswering407EndsOnThePlatformCheck) {
  config2_set_option(std::string(kAllowInsecureTlsFallback), "Y");
  Tinyproxy authed("user", "secret");
  NginxTlsFront nginx(certs.self_signed_cert, certs.self_signed_key, authed.port);
  CountingForwarder counter(nginx.port);
  use_proxy("https://127.0.0.1:" + std::to_string(counter.port()));
  auto text = failure(echo.address());
  EXPECT_TRUE(text.starts_with("The native tls error: invalid peer certificate: ")) << text;
  EXPECT_EQ(counter.connections(), 3);  // built-in, built-in accepting, platform verifying
  EXPECT_EQ(cached_tls_type("https://127.0.0.1:" + std::to_string(counter.port())), std::nullopt);
}

TEST_F(HttpsProxyConnect, SilentTlsServerTimesOutWithoutFallback) {
  config2_set_option(std::string(kAllowInsecureTlsFallback), "Y");
  TlsEchoServer silent(certs.valid_cert, certs.valid_key, true);
  use_proxy("https://127.0.0.1:" + std::to_string(silent.port()));
  vyx_test::LogCapture capture;
  EXPECT_EQ(failure(echo.address(), 300), "deadline has elapsed");
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_TRUE(proxy_lines(capture, log::Level::Warn).empty());
  EXPECT_EQ(cached_tls_type("https://127.0.0.1:" + std::to_string(silent.port())), std::nullopt);
}

}  // namespace
