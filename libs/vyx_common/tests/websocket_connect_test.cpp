// The WebSocket connect against websocketd (ws and wss echo), a TLS server
// that answers no WebSocket, and a fake that answers 101, 301, 404 or
// nothing and records the opening requests.
#include "vyx_common/websocket_connect.hpp"

#include <gtest/gtest.h>


#include "records_fixture.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/tls.hpp"
#include "vyx_common/tls_config.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/net_peers.hpp"

using namespace vyx_common;
using namespace vyx_common::test;
namespace asio = boost::asio;

namespace {

// Starts each test with no trusted roots, so a wss connection that verifies its peer can't succeed
// until the test supplies a root. The tests then judge a connect by its result, the peer's
// connection count, the log lines and the remembered TLS choice.
class WsConnect : public vyx_test::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    // The test CA is trusted by neither set-up unless a case says so.
    tls_trust_hooks().system_roots = [] { return RootCertificates{}; };
    tls_trust_hooks().platform_roots = [] { return RootCertificates{}; };
  }
  void TearDown() override {
    // Both states outlive the fixture: a remembered choice or a hook left in place would change
    // which attempts the next test makes, and one test's hook even holds a pointer to its fixture.
    reset_tls_fallback_cache();
    reset_tls_trust_hooks();
  }
  std::expected<WsMessageStream, IoError> open(const std::string& url, uint64_t timeout_ms = 10000) {
    return run_sync(ctx, open_websocket(url, timeout_ms));
  }
  // Returns the error text, or the word connected when the connect unexpectedly works, so that a
  // comparison fails with a readable value.
  std::string failure(const std::string& url, uint64_t timeout_ms = 10000) {
    auto s = open(url, timeout_ms);
    return s ? std::string("connected") : s.error().text();
  }
  // Keeps the messages of one level under the WebSocket log target, in captured order, so lines
  // from other targets don't disturb the counts.
  std::vector<std::string> lines(const vyx_test::LogCapture& c, log::Level level) {
    std::vector<std::string> out;
    for (auto& l : c.lines())
      if (l.target == kWebSocketLogTarget && l.level == level) out.push_back(l.message);
    return out;
  }
  void allow_insecure() { config2_set_option(std::string(kAllowInsecureTlsFallback), "Y"); }
  // Takes the connection out of ws, which the caller can't use for traffic afterwards. A failed
  // ASSERT leaves this helper alone; the calling test goes on.
  void expect_echo(WsMessageStream& ws) {
    MessageStream stream(std::move(ws));
    Bytes payload{0x14, 0xa2, 0x01, 0x02, 0x08, 0x03};
    ASSERT_TRUE(run_sync(ctx, stream.send_payload(payload)));
    auto back = run_sync(ctx, next_payload_within(stream, 10000));
    // The first half is for a receive error, the second for a missing payload, which a time-out
    // gives as well.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, payload);
  }

  asio::io_context ctx;
  TempDir dir;
  // Built from dir, so dir has to be declared before it.
  TestCertificates certs{dir};
};

TEST_F(WsConnect, OpeningRequestBytes) {
  FakeWsServer server(101);
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/id?x=1";
  vyx_test::LogCapture capture;
  ASSERT_TRUE(open(url));
  ASSERT_TRUE(open(url));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string head = "GET /ws/id?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: ";
  // The key: Base64 of 16 bytes, 24 characters with its padding.
  auto key_of = [&](const std::string& request) -> std::string {
    if (!request.starts_with(head) || !request.ends_with("\r\n\r\n")) return {};
    // The 4 is the closing CR LF CR LF. The head ends in a space, so it can't overlap that ending
    // and the subtraction can't go below zero.
    std::string key = request.substr(head.size(), request.size() - head.size() - 4);
    // 16 bytes fill 22 Base64 characters, and two padding signs make 24. The first character
    // outside the alphabet must therefore be at index 22, where the padding begins.
    bool base64 = key.size() == 24 && key.ends_with("==") &&
                  key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == 22;
    return base64 ? key : std::string();
  };
  std::string first = key_of(requests[0]), second = key_of(requests[1]);
  ASSERT_FALSE(first.empty()) << requests[0];
  ASSERT_FALSE(second.empty()) << requests[1];
  // A constant key would pass the checks above; this one asks for a new key per connection.
  EXPECT_NE(first, second);
  // A ws URL: one plain attempt each, nothing recorded, nothing logged.
  EXPECT_EQ(server.connections(), 2);
  // Asked under the wss form of the same address, since a plain connect must leave no TLS choice
  // behind for it.
  EXPECT_EQ(cached_tls_type("wss://127.0.0.1:" + std::to_string(server.port())), std::nullopt);
  EXPECT_TRUE(capture.lines().empty());

  // User information stays out of the Host line; no path gives "/".
  FakeWsServer plain(101);
  ASSERT_TRUE(open("ws://u:p@127.0.0.1:" + std::to_string(plain.port())));
  EXPECT_TRUE(plain.requests().at(0).starts_with("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(plain.port()) +
                                                 "\r\n"));
}

TEST_F(WsConnect, HttpAnswersOtherThanTheUpgrade) {
  FakeWsServer moved(301);
  vyx_test::LogCapture capture;
  std::string url = "ws://127.0.0.1:" + std::to_string(moved.port()) + "/ws/id";
  EXPECT_EQ(failure(url),
            "WebSocket connection failed (The WebSocket handshake was declined by the remote peer). The server may "
            "not support WebSocket.");
  EXPECT_EQ(moved.connections(), 1);
  auto errors = lines(capture, log::Level::Error);
  // One declined upgrade gives one error line, which names the URL and the status that the
  // returned text leaves out.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "WebSocket connection failed with tls_type Plain: " + url + ", Http(status: 301)");
  // Every 3xx answer suggests a server without WebSocket, any other does not.
  const std::string may_not_support =
      "WebSocket connection failed (The WebSocket handshake was declined by the remote peer). The server may not "
      "support WebSocket.";
  const std::string declined = "WebSocket error: The WebSocket handshake was declined by the remote peer";
  const std::pair<int, std::string> answers[] = {{300, may_not_support}, {302, may_not_support},
                                                 {307, may_not_support}, {399, may_not_support},
                                                 {200, declined},        {404, declined}};
  // The table holds both edges of the range: 300 and 399 get the hint about missing support, 200
  // and 404 the plain refusal.
  for (const auto& [status, text] : answers) {
    FakeWsServer server(status);
    EXPECT_EQ(failure("ws://127.0.0.1:" + std::to_string(server.port())), text) << status;
  }
}

TEST_F(WsConnect, SilentServerGetsOneAttempt) {
  // The waiver is allowed so that further attempts would be open to the connect; a time-out must
  // end it all the same, with no second connection and no warning.
  allow_insecure();
  FakeWsServer silent(0);
  vyx_test::LogCapture capture;
  EXPECT_EQ(failure("wss://127.0.0.1:" + std::to_string(silent.port()), 300), "deadline has elapsed");
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(failure("ws://127.0.0.1:" + std::to_string(silent.port()), 300), "deadline has elapsed");
  // A time-out doesn't show which TLS kind works, so none is remembered.
  EXPECT_EQ(cached_tls_type("wss://127.0.0.1:" + std::to_string(silent.port())), std::nullopt);
}

TEST_F(WsConnect, UrlWithoutHostEndsAtOnce) {
  vyx_test::LogCapture capture;
  // Covers an empty host, text without a scheme, and user information with no host behind it.
  for (const char* url : {"ws:///x", "wss://", "not a url", "ws://u@/x"}) {
    auto text = failure(url);
    EXPECT_TRUE(text.starts_with("URL error: ")) << url << ": " << text;
  }
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(WsConnect, RetryTableAgainstATlsServerWithoutWebSocket) {
  // Every TLS handshake fails (self-signed, verifying) or no upgrade follows.
  TlsEchoServer server(certs.self_signed_cert, certs.self_signed_key);
  std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/id";
  {
    // Each block has a capture of its own, so log counts start at zero, while the server's
    // connection count runs on: 2, then 6, then 7.
    vyx_test::LogCapture capture;
    EXPECT_TRUE(failure(url).starts_with("WebSocket error: "));
    EXPECT_EQ(server.connections(), 2);  // BuiltinTls verifying, PlatformTls verifying
    // The warning belongs to the step between the two attempts; the last failure is logged as an
    // error instead.
    EXPECT_EQ(lines(capture, log::Level::Warn).size(), 1u);
    auto errors = lines(capture, log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("WebSocket connection failed with tls_type PlatformTls: " + url + ", "))
        << errors[0];
  }
  allow_insecure();
  {
    vyx_test::LogCapture capture;
    EXPECT_TRUE(failure(url).starts_with("WebSocket error: "));
    EXPECT_EQ(server.connections(), 2 + 4);  // both kinds, verifying then waived
    auto warnings = lines(capture, log::Level::Warn);
    // Four attempts have three steps between them: BuiltinTls verifying, BuiltinTls waived,
    // PlatformTls verifying, PlatformTls waived. The order matters, because verification is given
    // up for one kind before the other is tried.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(warnings[0].starts_with("BuiltinTls failed, accepting invalid certificates next: " + url));
    EXPECT_TRUE(warnings[1].starts_with("BuiltinTls failed, trying PlatformTls next: " + url));
    EXPECT_TRUE(warnings[2].starts_with("PlatformTls failed, accepting invalid certificates next: " + url));
    EXPECT_EQ(server.handshakes(), 2);  // the two waived attempts got through TLS
  }
  {
    // A recorded kind is the only one tried; a recorded flag is used as it is.
    remember_tls_choice(url, TlsType::BuiltinTls, true);
    vyx_test::LogCapture capture;
    EXPECT_TRUE(failure(url).starts_with("WebSocket error: "));
    // One connection more than before: with a record there is no fallback, so the first failure is
    // also the last and no warning is due.
    EXPECT_EQ(server.connections(), 7);
    EXPECT_TRUE(lines(capture, log::Level::Warn).empty());
    EXPECT_EQ(lines(capture, log::Level::Error).size(), 1u);
  }
}

TEST_F(WsConnect, EchoThroughWebsocketd) {
  Websocketd plain;
  auto ws = open("ws://127.0.0.1:" + std::to_string(plain.port) + "/");
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(ws->local_address().address(), kLoopback);
  expect_echo(*ws);
}

TEST_F(WsConnect, SelfSignedWssWithTheOptionSucceedsOnTheSecondAttempt) {
  allow_insecure();
  Websocketd secure(certs.self_signed_cert, certs.self_signed_key);
  std::string url = "wss://127.0.0.1:" + std::to_string(secure.port) + "/";
  vyx_test::LogCapture capture;
  // BuiltinTls fails to verify the self-signed certificate, which gives the one warning, and then
  // succeeds with verification waived. The cache must hold that pair.
  auto ws = open(url);
  ASSERT_TRUE(ws) << ws.error().text();
  expect_echo(*ws);
  EXPECT_EQ(lines(capture, log::Level::Warn).size(), 1u);
  EXPECT_EQ(cached_tls_type(url), TlsType::BuiltinTls);
  EXPECT_EQ(cached_accept_invalid_cert(url), true);
  capture.clear();
  // Had this connect begun by verifying again, it would have logged another warning. The empty
  // capture shows that it started from the record.
  auto again = open(url);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(WsConnect, PlatformTlsRecordedWhenOnlyItTrustsTheServer) {
  // The test CA is among the platform roots alone, so BuiltinTls can't verify the server and
  // PlatformTls is the first attempt to succeed. The waiver is off during this connect.
  tls_trust_hooks().platform_roots = [this] { return RootCertificates{{certs.ca_der}, {}}; };
  Websocketd secure(certs.valid_cert, certs.valid_key);
  std::string url = "wss://localhost:" + std::to_string(secure.port) + "/ws/relay";
  auto ws = open(url);
  ASSERT_TRUE(ws) << ws.error().text();
  expect_echo(*ws);
  EXPECT_EQ(cached_tls_type(url), TlsType::PlatformTls);
  allow_insecure();
  // The option is turned on after the connect, so the record read here belongs to a connection
  // that passed verification.
  EXPECT_EQ(cached_accept_invalid_cert(url), false);
}

}  // namespace

namespace {

TEST_F(WsConnect, ServerSocketByTransport) {
  EchoServer echo;
  auto tcp_stream = run_sync(ctx, connect_server_socket(echo.address(), 10000));
  ASSERT_TRUE(tcp_stream) << tcp_stream.error().text();
  EXPECT_TRUE(tcp_stream->tcp());

  // With the WebSocket transport on, an IP literal's port moves by two.
  config2_set_option("allow-websocket", "Y");
  FakeWsServer server(101);
  // The port handed to the connect is two lower and has to stay above zero.
  ASSERT_GT(server.port(), 2);
  auto ws = run_sync(ctx, connect_server_socket("127.0.0.1:" + std::to_string(server.port() - 2), 10000));
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_TRUE(ws->websocket());
  // The fake listens on its own port but was addressed as that port minus two, so its one
  // connection proves the shift.
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
