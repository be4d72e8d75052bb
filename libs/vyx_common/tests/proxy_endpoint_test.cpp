#include <gtest/gtest.h>

#include "proxy_connect/connect_reply.hpp"
#include "vyx_common/proxy.hpp"

using namespace vyx_common;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using Kind = ProxyEndpoint::Kind;

TEST(ProxyEndpoint, ProxyUrlsToEndpoints) {
  const struct {
    const char* text;
    Kind kind;
    const char* host;     // Http/Https host text, or the Socks5 address
    const char* address;  // proxy_address_text
    const char* server_name;
  } cases[] = {
      {"socks5://127.0.0.1:1080", Kind::Socks5, "127.0.0.1:1080", "127.0.0.1:1080", "127.0.0.1"},
      {"socks5://127.0.0.1", Kind::Socks5, "127.0.0.1:1080", "127.0.0.1:1080", "127.0.0.1"},
      {"127.0.0.1:1080", Kind::Socks5, "127.0.0.1:1080", "127.0.0.1:1080", "127.0.0.1"},
      {"127.0.0.1:9050", Kind::Socks5, "127.0.0.1:9050", "127.0.0.1:9050", "127.0.0.1"},
      {"[::1]:1080", Kind::Socks5, "[::1]:1080", "[::1]:1080", "::1"},
      {"socks5://[::1]", Kind::Socks5, "[::1]:1080", "[::1]:1080", "::1"},
      {"localhost", Kind::Socks5, nullptr, nullptr, nullptr},  // no colon: socks5 of a name
      {"http://10.0.0.1", Kind::Http, "10.0.0.1", "10.0.0.1:80", "10.0.0.1"},
      {"http://10.0.0.1:80", Kind::Http, "10.0.0.1", "10.0.0.1:80", "10.0.0.1"},
      {"HTTP://Proxy.Example:3128/x", Kind::Http, "proxy.example:3128", "proxy.example:3128", "proxy.example"},
      {"https://10.0.0.1:1080", Kind::Https, "10.0.0.1:1080", "10.0.0.1:1080", "10.0.0.1"},
      {"https://10.0.0.1:443", Kind::Https, "10.0.0.1", "10.0.0.1:443", "10.0.0.1"},
      // An IPv6 host is checked as the address, without its brackets.
      {"https://[2001:db8::1]:8443", Kind::Https, "[2001:db8::1]:8443", "[2001:db8::1]:8443", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto conn = parse_proxy_endpoint(c.text, 1234);
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_EQ(conn->timeout_ms, 1234u);
    EXPECT_EQ(conn->endpoint.kind, c.kind);
    EXPECT_FALSE(conn->endpoint.credentials);
    if (!c.host) continue;
    if (c.kind == Kind::Socks5) {
      auto ep = *parse_target_address(c.host);
      EXPECT_EQ(conn->endpoint.address, *ep.ip);
    } else {
      EXPECT_EQ(conn->endpoint.host, c.host);
    }
    EXPECT_EQ(proxy_address_text(conn->endpoint), c.address);
    // The server name is the host text up to its first ':', even for IPv6.
    EXPECT_EQ(host_to_server_name(*conn), c.server_name);
  }
}

TEST(ProxyEndpoint, CredentialsFromTheUrl) {
  auto with = parse_proxy_endpoint("http://us%20er:p%40ss@10.0.0.1:3128", 0);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->endpoint.credentials, (ProxyCredentials{"us%20er", "p%40ss"}));  // escapes kept
  auto user_only = parse_proxy_endpoint("http://user@10.0.0.1:3128", 0);
  ASSERT_TRUE(user_only);
  EXPECT_FALSE(user_only->endpoint.credentials);
  auto socks = parse_proxy_endpoint("socks5://u:p@127.0.0.1:1081", 0);
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->endpoint.credentials, (ProxyCredentials{"u", "p"}));

  set_proxy_credentials(socks->endpoint, "other", "secret");
  EXPECT_EQ(socks->endpoint.credentials, (ProxyCredentials{"other", "secret"}));
}

TEST(ProxyEndpoint, ErrorsAndTheirTexts) {
  const struct {
    const char* text;
    ProxyConnectError::Kind kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {"ftp://10.0.0.1", ProxyConnectError::Kind::UrlBadScheme, "The url is error: ftp", "UrlBadScheme(\"ftp\")"},
      {"proxy.example:8080", ProxyConnectError::Kind::UrlBadScheme, "The url is error: proxy.example:8080",
       "UrlBadScheme(\"proxy.example:8080\")"},
      // A proxy written without its scheme reads as the scheme "user": the
      // password is masked all the same, whatever it holds.
      {"user:secret@proxy.example:3128", ProxyConnectError::Kind::UrlBadScheme,
       "The url is error: user:***@proxy.example:3128", "UrlBadScheme(\"user:***@proxy.example:3128\")"},
      {"User:p@ss:w/rd \xc3\xa9@proxy.example:3128", ProxyConnectError::Kind::UrlBadScheme,
       "The url is error: user:***@proxy.example:3128", "UrlBadScheme(\"user:***@proxy.example:3128\")"},
      // A "://" inside the password ends no scheme: what stands before it
      // is not one.
      {"user:pa://ss@proxy:3128", ProxyConnectError::Kind::UrlBadScheme, "The url is error: user:***@proxy:3128",
       "UrlBadScheme(\"user:***@proxy:3128\")"},
      {"user:s3cr3t://x@proxy.example:8080", ProxyConnectError::Kind::UrlBadScheme,
       "The url is error: user:***@proxy.example:8080", "UrlBadScheme(\"user:***@proxy.example:8080\")"},
      {"User:p@ss://w@rd@proxy.example:3128", ProxyConnectError::Kind::UrlBadScheme,
       "The url is error: user:***@proxy.example:3128", "UrlBadScheme(\"user:***@proxy.example:3128\")"},
      {"u+s-e.r:://@proxy.example:3128", ProxyConnectError::Kind::UrlBadScheme,
       "The url is error: u+s-e.r:***@proxy.example:3128", "UrlBadScheme(\"u+s-e.r:***@proxy.example:3128\")"},
      // A scheme of its own before the user name: that name is masked too.
      {"foo:user:pa://ss@127.0.0.1:1080", ProxyConnectError::Kind::UrlBadScheme,
       "The url is error: foo:***@127.0.0.1:1080", "UrlBadScheme(\"foo:***@127.0.0.1:1080\")"},
      {"[::1", ProxyConnectError::Kind::UrlParseScheme, "The url parse error: invalid IPv6 address",
       "UrlParseScheme(InvalidIpv6Address)"},
      {"1.2.3.4:99999", ProxyConnectError::Kind::UrlParseScheme, "The url parse error: invalid port number",
       "UrlParseScheme(InvalidPort)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto conn = parse_proxy_endpoint(c.text, 0);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), c.kind);
    EXPECT_EQ(conn.error().display(), c.display);
    EXPECT_EQ(conn.error().debug(), c.debug);
  }
  // Every variant's two forms, in the order of their indices.
  const struct {
    ProxyConnectError e;
    int index;
    const char* display;
    const char* debug;
  } forms[] = {
      {ProxyConnectError::io(IoError::os(111)), 0, "IO Error: Connection refused (os error 111)",
       "IoError(Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" })"},
      {ProxyConnectError::target_parse("Target address is invalid: overlong domain"), 1,
       "Target parse error: Target address is invalid: overlong domain",
       "TargetParseError(\"Target address is invalid: overlong domain\")"},
      {ProxyConnectError::http_parse("too many headers"), 2, "HTTP parse error: too many headers",
       "HttpParseError(\"too many headers\")"},
      {ProxyConnectError::max_header_length(4097), 3, "The maximum response header length is exceeded: 4097",
       "MaximumResponseHeaderLengthExceeded(4097)"},
      {ProxyConnectError::end_of_file(), 4, "The end of file is reached", "EndOfFile"},
      {ProxyConnectError::url_bad_scheme(""), 5, "The url is error: ", "UrlBadScheme(\"\")"},
      {ProxyConnectError::url_parse(url::UrlError::EmptyHost), 6, "The url parse error: empty host",
       "UrlParseScheme(EmptyHost)"},
      {ProxyConnectError::no_http_code(), 7, "No HTTP code was found in the response", "NoHttpCode"},
      {ProxyConnectError::http_code(407), 8, "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
      {ProxyConnectError::address_resolution("h:80"), 9, "The proxy address resolution failed: h:80",
       "AddressResolutionFailed(\"h:80\")"},
      {ProxyConnectError::platform_tls("handshake failure"), 10, "The native tls error: handshake failure",
       "PlatformTlsError(\"handshake failure\")"},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(static_cast<int>(f.e.kind()), f.index);
    EXPECT_EQ(f.e.display(), f.display);
    EXPECT_EQ(f.e.debug(), f.debug);
  }
}

TEST(ProxyEndpoint, ConnectRequest) {
  ProxyEndpoint plain;
  EXPECT_EQ(build_connect_request("10.0.0.7", 443, plain), "CONNECT 10.0.0.7:443 HTTP/1.1\r\nHost: 10.0.0.7:443\r\n\r\n");
  ProxyEndpoint authed;
  set_proxy_credentials(authed, "user", "pass");
  EXPECT_EQ(build_connect_request("proxy", 443, authed),
            "CONNECT proxy:443 HTTP/1.1\r\nHost: proxy:443\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");

  TargetAddress v6;
  v6.ip = tcp::endpoint(make_address("::1"), 443);
  auto [host, port] = connect_target_host_port(v6);
  EXPECT_EQ(host, "[::1]");
  EXPECT_EQ(port, 443);
  EXPECT_EQ(build_connect_request(host, port, plain), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
  TargetAddress name;
  name.domain = "proxy";
  name.port = 443;
  EXPECT_EQ(connect_target_host_port(name), (std::pair<std::string, uint16_t>{"proxy", 443}));
}

TEST(ProxyEndpoint, TargetTexts) {
  const std::string invalid = "Target address is invalid: invalid address format";
  auto ip = parse_target_address("127.0.0.1:80");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->ip, tcp::endpoint(make_address("127.0.0.1"), 80));
  auto v6 = parse_target_address("[::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ip, tcp::endpoint(make_address("::1"), 443));
  auto name = parse_target_address("h.example:+21116");
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->ip);
  EXPECT_EQ(name->domain, "h.example");
  EXPECT_EQ(name->port, 21116);
  EXPECT_TRUE(parse_target_address(std::string(255, 'a') + ":1"));
  EXPECT_EQ(parse_target_address(std::string(256, 'a') + ":1").error(), "Target address is invalid: overlong domain");
  const char* refused[] = {"h.example", "h:", "h:65536", "h:-1", "h:+", "h:x",
                           "a\r\nX-Injected: 1:80", "a b:80", "a/b:80", "a?b:80", "a#b:80", "u@h:80",
                           "[h]:80", "a\\b:80", "a\x7f:80"};
  for (const char* t : refused) EXPECT_EQ(parse_target_address(t).error(), invalid) << t;
}

TEST(ProxyEndpoint, ResolvesHostAndPort) {
  const struct {
    const char* text;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:8080", 8080}, {"127.0.0.1", 80}, {"127.0.0.1:http", 80},
      {"127.0.0.1:+8080", 8080}, {"127.0.0.1:", 80}, {"127.0.0.1:70000", 80},
      {"[::1]:3128", 3128}, {"[::1]", 80}, {"localhost:8080", 8080},
  };
  for (const auto& c : cases) {
    auto ep = resolve_host_port(c.text, 80);
    ASSERT_TRUE(ep) << c.text << ": " << ep.error().display();
    EXPECT_EQ(ep->port(), c.port) << c.text;
    EXPECT_TRUE(ep->address().is_loopback()) << c.text;
  }
}

namespace {

// Feeds the reply in pieces of `step` bytes; the outcome and the surplus.
struct Fed {
  std::optional<std::expected<void, ProxyConnectError>> outcome;
  std::string surplus;
};
Fed feed_all(const std::string& reply, size_t step, bool close_after) {
  ConnectReplyReader reader;
  Fed f;
  for (size_t i = 0; i < reply.size() && !f.outcome; i += step) {
    auto piece = std::string_view(reply).substr(i, step);
    f.outcome = reader.feed({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
  }
  if (!f.outcome && close_after) f.outcome = std::unexpected(reader.end_of_stream());
  f.surplus.assign(reader.surplus().begin(), reader.surplus().end());
  return f;
}

std::string header_of_length(size_t n) {
  std::string h = "HTTP/1.1 200 OK\r\nX: ";
  h += std::string(n - h.size() - 4, 'a');
  return h + "\r\n\r\n";
}

}  // namespace

TEST(ConnectReply, RepliesAndTheirOutcomes) {
  std::string seventeen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) seventeen += "H" + std::to_string(i) + ": v\r\n";
  seventeen += "\r\n";
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "H" + std::to_string(i) + ": v\r\n";
  sixteen += "\r\n";

  const struct {
    const char* what;
    std::string reply;
    bool close_after;
    const char* error;  // nullptr: tunnel open
  } cases[] = {
      {"bare status line", "HTTP/1.1 200 OK\r\n\r\n", false, nullptr},
      {"other reason, one field", "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", false, nullptr},
      {"sixteen fields", sixteen, false, nullptr},
      {"exactly 4096 bytes", header_of_length(4096), false, nullptr},
      {"4097 bytes, complete", header_of_length(4097), false, "The maximum response header length is exceeded: 4097"},
      {"seventeen fields", seventeen, false, "HTTP parse error: too many headers"},
      {"status 407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false,
       "The HTTP code is not equal 200: 407"},
      {"closed before the blank line", "HTTP/1.1 200 OK\r\n", true, "The end of file is reached"},
      {"closed at once", "", true, "The end of file is reached"},
      {"bare line feeds never complete", "HTTP/1.1 200 OK\n\n\n\n", true, "The end of file is reached"},
      {"bare line feeds up to the limit", "HTTP/1.1 200 OK\n" + std::string(5000, '\n'), false,
       "The maximum response header length is exceeded: 4097"},
      {"an open line is capped", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'a'), false,
       "The maximum response header length is exceeded: 12289"},
      {"only empty lines", "\r\n\r\n", false, "No HTTP code was found in the response"},
      {"garbage status line", "SSH-2.0-OpenSSH\r\n\r\n", false, "HTTP parse error: bad version"},
      // Only the status code is read: no reason phrase, any 1.x version, and
      // header lines that are counted but never interpreted.
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n", false, nullptr},
      {"HTTP/1.0 without a reason phrase", "HTTP/1.0 407\r\n\r\n", false, "The HTTP code is not equal 200: 407"},
      {"malformed Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false, nullptr},
      {"doubled Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
       nullptr},
      {"Transfer-Encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false,
       nullptr},
      {"a line that is no field", "HTTP/1.1 200 OK\r\nnot a field\r\n\r\n", false, nullptr},
      {"no status code", "HTTP/1.1\r\n\r\n", false, "No HTTP code was found in the response"},
      {"status code of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, "HTTP parse error: bad status"},
      {"status code glued to the reason", "HTTP/1.1 200OK\r\n\r\n", false, "HTTP parse error: bad status"},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", false, "HTTP parse error: bad version"},
      {"invalid UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", false, "IO Error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{8192}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
      auto f = feed_all(c.reply, step, c.close_after);
      ASSERT_TRUE(f.outcome);
      if (!c.error) {
        EXPECT_TRUE(*f.outcome) << f.outcome->error().display();
      } else {
        ASSERT_FALSE(*f.outcome);
        EXPECT_EQ(f.outcome->error().display(), c.error);
      }
    }
  }
}

TEST(ConnectReply, BytesAfterTheReplyBelongToTheTunnel) {
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string tunnel = "\x14\xa2\x01\x02\x08\x03 and more";
  auto together = feed_all(reply + tunnel, 8192, false);
  ASSERT_TRUE(together.outcome && *together.outcome);
  EXPECT_EQ(together.surplus, tunnel);
  // Fed byte by byte, the reply completes on its own last byte.
  auto apart = feed_all(reply + tunnel, 1, false);
  ASSERT_TRUE(apart.outcome && *apart.outcome);
  EXPECT_EQ(apart.surplus, "");
}
