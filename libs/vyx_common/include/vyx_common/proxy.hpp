// The configured proxy: its URL read into an endpoint (HTTP, HTTPS or
// SOCKS5 proxy with optional credentials), the texts a connect through it
// needs, the HTTP CONNECT request, and ProxyConnectError, the error of every
// proxy operation.
//
// Proxy URLs are read by the WHATWG parser of url.hpp: scheme lower-cased,
// default ports dropped, user information kept percent-encoded. A text that
// is no URL at all ("127.0.0.1:1080", "[::1]:1080", "localhost") is read
// again with "socks5://" in front.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyx_common/io_error.hpp"
#include "vyx_common/url.hpp"

namespace vyx_common {

struct ProxyCredentials {
  std::string user;
  std::string password;
  bool operator==(const ProxyCredentials&) const = default;
};

struct ProxyEndpoint {
  enum class Kind { Http, Https, Socks5 };
  Kind kind = Kind::Http;
  // Http and Https: host and port as the parsed URL writes them ("10.0.0.1",
  // "h:8080", "[::1]:3128"); not resolved.
  std::string host;
  // Socks5: the resolved address of the proxy.
  boost::asio::ip::tcp::endpoint address;
  std::optional<ProxyCredentials> credentials;
};

struct ProxyConnector {
  ProxyEndpoint endpoint;
  uint64_t timeout_ms = 0;  // each connect and exchange step
};

// The address a tunnel is asked to reach: an IP socket address, or a domain
// (at most 255 bytes, no byte that could end a header line) and a port.
struct TargetAddress {
  std::optional<boost::asio::ip::tcp::endpoint> ip;
  std::string domain;
  uint16_t port = 0;
};

class ProxyConnectError {
 public:
  // In this order; the position is the variant's index.
  enum class Kind : uint8_t {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    PlatformTlsError,
  };

  static ProxyConnectError io(IoError e);
  static ProxyConnectError target_parse(std::string text);
  static ProxyConnectError http_parse(std::string parser_error);
  static ProxyConnectError max_header_length(uint64_t length);
  static ProxyConnectError end_of_file();
  static ProxyConnectError url_bad_scheme(std::string text);
  static ProxyConnectError url_parse(url::UrlError e);
  static ProxyConnectError no_http_code();
  static ProxyConnectError http_code(uint16_t status);
  static ProxyConnectError address_resolution(std::string text);
  static ProxyConnectError platform_tls(std::string tls_error);

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }
  const std::string& text_value() const { return text_; }
  url::UrlError url_error() const { return url_error_; }
  uint64_t number() const { return number_; }

  // "The HTTP code is not equal 200: 407", "The end of file is reached", ...
  std::string display() const;
  // The variant's name, with its value's debug form in parentheses.
  std::string debug() const;

 private:
  explicit ProxyConnectError(Kind k) : kind_(k) {}
  Kind kind_;
  IoError io_;
  std::string text_;
  url::UrlError url_error_ = url::UrlError::EmptyHost;
  uint64_t number_ = 0;
};

// The display prefix of a platform TLS failure.
inline constexpr std::string_view kPlatformTlsErrorPrefix = "The native tls error: ";

// The URL, or UrlParseScheme, or UrlBadScheme with the normalised text when
// it has no host (what stands between the first ':' of its user part and
// its last '@' written "***": "user:***@proxy.example:3128").
std::expected<url::Url, ProxyConnectError> parse_proxy_url(std::string_view text);

// The connector of a proxy setting. A socks5 domain is resolved at once
// (blocking); user and password of the URL (still percent-encoded) become
// the credentials when the URL has a password.
std::expected<ProxyConnector, ProxyConnectError> parse_proxy_endpoint(std::string_view text, uint64_t timeout_ms);

// Replaces the endpoint's credentials by copies of both texts.
void set_proxy_credentials(ProxyEndpoint& endpoint, std::string_view user, std::string_view password);

// The text unchanged when it holds ':' anywhere, else text ":" port.
std::string with_default_port(std::string_view host, uint16_t port);
// Http: host with default port 80; Https: 443; Socks5: "ip:port" ("[ip]:port").
std::string proxy_address_text(const ProxyEndpoint& endpoint);
// The TLS server name: the host text up to its first ':' (Http, Https), or
// the bare IP address (Socks5).
std::string host_to_server_name(const ProxyConnector& connector);

// Host text and port of the CONNECT request; an IPv6 address bracketed once.
std::pair<std::string, uint16_t> connect_target_host_port(const TargetAddress& target);
// "CONNECT h:p HTTP/1.1\r\nHost: h:p\r\n" [Proxy-Authorization: Basic ...] "\r\n".
std::string build_connect_request(std::string_view host, uint16_t port, const ProxyEndpoint& endpoint);

// A target text as every proxy kind receives it: an IP socket address, or
// "name:port" split at the last ':' (a leading '+' allowed in the port).
// Failure texts: "Target address is invalid: invalid address format" or
// "... overlong domain".
std::expected<TargetAddress, std::string> parse_target_address(std::string_view text);

// Host and port of an address text split at its first ':' (the default port
// when there is none or it is no valid port; a bracketed IPv6 host is taken
// from inside its brackets), resolved by the system resolver, blocking; the
// first address. Resolver failure: IoError; no address:
// AddressResolutionFailed with the text.
std::expected<boost::asio::ip::tcp::endpoint, ProxyConnectError> resolve_host_port(std::string_view text,
                                                                                   uint16_t default_port);
// The proxy's socket address: Http and Https through resolve_host_port with
// 80 and 443, Socks5 its address. Logs "Resolving socket address" (trace).
std::expected<boost::asio::ip::tcp::endpoint, ProxyConnectError> resolve_proxy_socket_address(
    const ProxyConnector& connector);

// Log target of the proxy road.
inline constexpr std::string_view kProxyLogTarget = "vyx_common::proxy";

}  // namespace vyx_common
