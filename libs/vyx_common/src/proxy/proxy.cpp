/*
 * Turns proxy settings and tunnel targets, given as text, into the values needed to connect, and
 * gives each way of failing an error value with a display and a debug text. parse_proxy_endpoint
 * reads a proxy URL through parse_proxy_url and yields a ProxyConnector: an HTTP or HTTPS proxy
 * keeps its host as text for resolve_proxy_socket_address to look up later, while a SOCKS5 proxy
 * is resolved during parsing. parse_target_address checks the destination,
 * connect_target_host_port puts it in authority form and build_connect_request writes the CONNECT
 * request from it. The functions share no mutable state, but look-ups go through getaddrinfo and
 * block the calling thread.
 */
#include "vyx_common/proxy.hpp"

#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "vyx_common/endpoint_text.hpp"
#include "vyx_common/escaped_text.hpp"
#include "vyx_common/log.hpp"

namespace vyx_common {

namespace asio = boost::asio;
using asio::ip::tcp;

// The factories from here on set the kind and at most one payload field: io_, text_, number_ or
// url_error_. display() and debug() choose the field to read by kind, so a factory that filled
// another field would lose its detail in both texts.
ProxyConnectError ProxyConnectError::io(IoError e) {
  ProxyConnectError r(Kind::IoError);
  r.io_ = std::move(e);
  return r;
}
ProxyConnectError ProxyConnectError::target_parse(std::string text) {
  ProxyConnectError r(Kind::TargetParseError);
  r.text_ = std::move(text);
  return r;
}
ProxyConnectError ProxyConnectError::http_parse(std::string parser_error) {
  ProxyConnectError r(Kind::HttpParseError);
  r.text_ = std::move(parser_error);
  return r;
}
ProxyConnectError ProxyConnectError::max_header_length(uint64_t length) {
  ProxyConnectError r(Kind::MaximumResponseHeaderLengthExceeded);
  r.number_ = length;
  return r;
}
ProxyConnectError ProxyConnectError::end_of_file() { return ProxyConnectError(Kind::EndOfFile); }
ProxyConnectError ProxyConnectError::url_bad_scheme(std::string text) {
  ProxyConnectError r(Kind::UrlBadScheme);
  r.text_ = std::move(text);
  return r;
}
ProxyConnectError ProxyConnectError::url_parse(url::UrlError e) {
  ProxyConnectError r(Kind::UrlParseScheme);
  r.url_error_ = e;
  return r;
}
ProxyConnectError ProxyConnectError::no_http_code() { return ProxyConnectError(Kind::NoHttpCode); }
// Carries a status that was not 200, despite the kind's name: http_code(407) displays as "The HTTP
// code is not equal 200: 407".
ProxyConnectError ProxyConnectError::http_code(uint16_t status) {
  ProxyConnectError r(Kind::HttpCode200);
  r.number_ = status;
  return r;
}
ProxyConnectError ProxyConnectError::address_resolution(std::string text) {
  ProxyConnectError r(Kind::AddressResolutionFailed);
  r.text_ = std::move(text);
  return r;
}
ProxyConnectError ProxyConnectError::platform_tls(std::string tls_error) {
  ProxyConnectError r(Kind::PlatformTlsError);
  r.text_ = std::move(tls_error);
  return r;
}

std::string ProxyConnectError::display() const {
  switch (kind_) {
    case Kind::IoError: return "IO Error: " + io_.text();
    case Kind::TargetParseError: return "Target parse error: " + text_;
    case Kind::HttpParseError: return "HTTP parse error: " + text_;
    case Kind::MaximumResponseHeaderLengthExceeded:
      return "The maximum response header length is exceeded: " + std::to_string(number_);
    case Kind::EndOfFile: return "The end of file is reached";
    case Kind::UrlBadScheme: return "The url is error: " + text_;
    case Kind::UrlParseScheme: return "The url parse error: " + std::string(url::url_error_text(url_error_));
    case Kind::NoHttpCode: return "No HTTP code was found in the response";
    case Kind::HttpCode200: return "The HTTP code is not equal 200: " + std::to_string(number_);
    case Kind::AddressResolutionFailed: return "The proxy address resolution failed: " + text_;
    case Kind::PlatformTlsError: return std::string(kPlatformTlsErrorPrefix) + text_;
  }
  // Reached only for a kind the switch does not list. Without a default label, compilers that warn
  // about unhandled enumerators can point to a newly added kind.
  return {};
}

// Unlike display(), this names the kind and passes free text through quote_text, while numbers
// stay bare: http_code(407) gives "HttpCode200(407)".
std::string ProxyConnectError::debug() const {
  switch (kind_) {
    case Kind::IoError: return "IoError(" + io_.debug() + ")";
    case Kind::TargetParseError: return "TargetParseError(" + quote_text(text_) + ")";
    case Kind::HttpParseError: return "HttpParseError(" + quote_text(text_) + ")";
    case Kind::MaximumResponseHeaderLengthExceeded:
      return "MaximumResponseHeaderLengthExceeded(" + std::to_string(number_) + ")";
    case Kind::EndOfFile: return "EndOfFile";
    case Kind::UrlBadScheme: return "UrlBadScheme(" + quote_text(text_) + ")";
    case Kind::UrlParseScheme: return "UrlParseScheme(" + std::string(url::url_error_name(url_error_)) + ")";
    case Kind::NoHttpCode: return "NoHttpCode";
    case Kind::HttpCode200: return "HttpCode200(" + std::to_string(number_) + ")";
    case Kind::AddressResolutionFailed: return "AddressResolutionFailed(" + quote_text(text_) + ")";
    case Kind::PlatformTlsError: return "PlatformTlsError(" + quote_text(text_) + ")";
  }
  return {};
}

namespace {

// True for a URL scheme: an ASCII letter, then letters, digits, '+', '-'
// or '.'.
bool is_scheme(std::string_view text) {
  // Plain range tests keep the answer independent of the locale, which std::isalpha would not.
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// The text with whatever stands between the first ':' of its user part and
// its last '@' written "***". Read off the text as the user wrote it, not
// off the parsed URL: a proxy written without its scheme
// ("user:secret@proxy:3128") parses as the scheme "user" with no password.
// A "://" counts as the end of a scheme only after a valid one, since the
// password itself may hold "://".
std::string mask_proxy_password(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos || !is_scheme(text.substr(0, start)) ? 0 : start + 3;
  // The last '@' is taken because the password may hold one itself: "u:a@b@proxy" has its last '@'
  // at 5 and becomes "u:***@proxy". Stopping at the first would leave "b" readable.
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const size_t colon = text.find(':', start);
  // The text stays as it is when the first ':' comes after the '@', and so belongs to a port, or
  // when nothing stands between the two.
  if (colon == std::string_view::npos || colon + 1 >= at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += "***";
  out += text.substr(at);
  return out;
}

}  // namespace

std::expected<url::Url, ProxyConnectError> parse_proxy_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed) return std::unexpected(ProxyConnectError::url_parse(parsed.error()));
  if (!parsed->has_host()) {
    // The text goes into error texts and log lines: the password is cut out
    // before the text is normalised, so no form of it is shown.
    std::string masked = mask_proxy_password(text);
    auto shown = url::parse_url(masked);
    // The normalised form is shown only if the masked text still parses as a URL without a host;
    // otherwise the masked text itself goes into the error.
    if (shown && !shown->has_host()) masked = shown->serialize();
    return std::unexpected(ProxyConnectError::url_bad_scheme(std::move(masked)));
  }
  return std::move(*parsed);
}

namespace {

// Resolves (host, port) through the system resolver; IP literals need no
// look-up. One failure text, whichever resolver call failed.
std::expected<std::vector<tcp::endpoint>, IoError> system_resolve(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  addrinfo hints{};
  // Fixing the socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    std::string msg = "failed to lookup address information: ";
    msg += rc == EAI_SYSTEM ? os_error_message(errno) : ::gai_strerror(rc);
    return std::unexpected(IoError::custom(ErrorKind::Other, std::move(msg)));
  }
  std::vector<tcp::endpoint> out;
  for (auto* p = res; p; p = p->ai_next) {
    // Entries of other families are skipped, so the list can come back empty although the look-up
    // succeeded. Callers test for that before they use front().
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) {
      tcp::endpoint ep;
      // The copied sockaddr already holds the port, since it was given to getaddrinfo as the
      // service. resize() then tells the endpoint how much of its storage is in use, which differs
      // between IPv4 and IPv6.
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::optional<uint16_t> parse_u16_port(std::string_view text) {
  // A leading '+' reads as in the system's number parsing; nothing else.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Checked after one '+' has been removed: "+80" reads as 80, while "+", "++80" and "+-80" give
  // no port.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  uint16_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: "65536" fails through ec as out of range, while "80x" converts to 80
  // and is refused only because end stops before the 'x'.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Builds a connector from a proxy URL or a bare address. A SOCKS5 host name is looked up here, so
// the call may block and may fail with a resolver error; timeout_ms is only stored and does not
// bound that look-up.
std::expected<ProxyConnector, ProxyConnectError> parse_proxy_endpoint(std::string_view text, uint64_t timeout_ms) {
  auto parsed = parse_proxy_url(text);
  if (!parsed && parsed.error().kind() == ProxyConnectError::Kind::UrlParseScheme) {
    std::string again = "socks5://";
    again += text;
    parsed = parse_proxy_url(again);
  }
  if (!parsed) return std::unexpected(parsed.error());
  const url::Url& u = *parsed;

  ProxyConnector out;
  out.timeout_ms = timeout_ms;
  auto& ep = out.endpoint;
  if (u.scheme == "http") {
    ep.kind = ProxyEndpoint::Kind::Http;
    ep.host = u.host_and_port();
  } else if (u.scheme == "https") {
    ep.kind = ProxyEndpoint::Kind::Https;
    ep.host = u.host_and_port();
  } else if (u.scheme == "socks5") {
    ep.kind = ProxyEndpoint::Kind::Socks5;
    const uint16_t port = u.port.value_or(1080);
    if (auto* v6 = std::get_if<url::Ipv6Host>(&*u.host)) {
      asio::ip::address_v6::bytes_type b;
      // Each 16-bit piece is split high byte first, the network order address_v6 expects: a first
      // piece of 0x2001 gives b[0] = 0x20 and b[1] = 0x01.
      for (size_t i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<uint8_t>(v6->pieces[i] >> 8);
        b[2 * i + 1] = static_cast<uint8_t>(v6->pieces[i] & 0xFF);
      }
      ep.address = tcp::endpoint(asio::ip::address_v6(b), port);
    } else {
      // A non-special URL keeps its host opaque: an IPv4 text is resolved
      // as a literal, a name by the system resolver.
      auto found = system_resolve(url::serialize_host(*u.host), port);
      if (!found) return std::unexpected(ProxyConnectError::io(std::move(found.error())));
      if (found->empty()) return std::unexpected(ProxyConnectError::url_parse(url::UrlError::EmptyHost));
      // Only the first address found is kept; the others are not there to fall back on when
      // connecting.
      ep.address = found->front();
    }
  } else {
    return std::unexpected(ProxyConnectError::url_bad_scheme(u.scheme));
  }
  // The password decides: a URL with a user name but an empty password leaves the credentials
  // unset, and build_connect_request then sends no Proxy-Authorization line.
  if (!u.password.empty()) set_proxy_credentials(ep, u.username, u.password);
  return out;
}

// Stores copies, so the views need not outlive the call, and replaces any pair set before.
void set_proxy_credentials(ProxyEndpoint& endpoint, std::string_view user, std::string_view password) {
  endpoint.credentials = ProxyCredentials{std::string(user), std::string(password)};
}

// Any ':' counts as a port already present: with port 80, "proxy" becomes "proxy:80" and
// "proxy:3128" is returned unchanged.
std::string with_default_port(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return std::string(host) + ":" + std::to_string(port);
}

// Gives the address as text without a look-up: an HTTP or HTTPS host appears as configured, a
// SOCKS5 proxy as the endpoint resolved during parsing.
std::string proxy_address_text(const ProxyEndpoint& endpoint) {
  switch (endpoint.kind) {
    case ProxyEndpoint::Kind::Http: return with_default_port(endpoint.host, 80);
    case ProxyEndpoint::Kind::Https: return with_default_port(endpoint.host, 443);
    case ProxyEndpoint::Kind::Socks5: return endpoint_text(endpoint.address);
  }
  return {};
}

// Gives the proxy's host without its port: "proxy.example:443" yields "proxy.example" and
// "[::1]:443" yields "::1". With no ':' in the host, find returns npos and substr keeps the whole
// text.
std::string host_to_server_name(const ProxyConnector& connector) {
  const auto& ep = connector.endpoint;
  if (ep.kind == ProxyEndpoint::Kind::Socks5) return ep.address.address().to_string();
  // A bracketed IPv6 host is checked as the address inside the brackets; cut
  // at its first ':' it would be no name at all and the proxy unusable.
  if (ep.host.starts_with('[')) {
    auto close = ep.host.find(']');
    if (close != std::string::npos) return ep.host.substr(1, close - 1);
  }
  return ep.host.substr(0, ep.host.find(':'));
}

// An IP address takes precedence over the domain. IPv6 is put in brackets because
// build_connect_request appends ":port" directly, which would otherwise blur into the address.
std::pair<std::string, uint16_t> connect_target_host_port(const TargetAddress& target) {
  if (!target.ip) return {target.domain, target.port};
  auto addr = target.ip->address();
  return {addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string(), target.ip->port()};
}

// The host is written as given into both the request line and the Host line, so it must arrive
// with IPv6 already bracketed and without line breaks.
std::string build_connect_request(std::string_view host, uint16_t port, const ProxyEndpoint& endpoint) {
  std::string authority = std::string(host) + ":" + std::to_string(port);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (endpoint.credentials) {
    std::string plain = endpoint.credentials->user + ":" + endpoint.credentials->password;
    // The encoded length includes a closing NUL, which sodium_bin2base64 writes: the 9 bytes of
    // "user:pass" need 12 characters and the NUL, so 13. The resize below drops the NUL, which
    // must not get into the header line.
    std::string b64(sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    // Clears the joined clear text before its memory is released; unlike a plain memset, the
    // compiler may not drop this call as a dead store.
    sodium_memzero(plain.data(), plain.size());
    out += "Proxy-Authorization: Basic " + b64 + "\r\n";
  }
  out += "\r\n";
  return out;
}

// Tries the text as an IP socket address first, then as "domain:port". Exactly one form is filled
// in: out.ip for an address, out.domain and out.port for a name, and connect_target_host_port
// tells them apart by whether ip is set.
std::expected<TargetAddress, std::string> parse_target_address(std::string_view text) {
  const std::string invalid = "Target address is invalid: invalid address format";
  TargetAddress out;
  // An IP socket address: "a.b.c.d:port" or "[v6]:port".
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    // A bare IPv6 address before the port is no socket address text.
    if (!ec && (addr.is_v6() == bracketed)) {
      uint16_t port = 0;
      auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      if (pec == std::errc() && end == port_text.data() + port_text.size() && !port_text.empty()) {
        out.ip = tcp::endpoint(addr, port);
        return out;
      }
    }
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid);
  auto port = parse_u16_port(text.substr(colon + 1));
  if (!port) return std::unexpected(invalid);
  std::string_view domain = text.substr(0, colon);
  // Counted in bytes; 255 is the most a one-byte length can hold, as in a SOCKS5 domain address.
  if (domain.size() > 255) return std::unexpected("Target address is invalid: overlong domain");
  // The name goes into a request line and a Host line: nothing that could
  // end a line or change what the line addresses.
  for (unsigned char c : domain) {
    // The loop variable is unsigned so that bytes of non-ASCII names, 0x80 and above, pass. Where
    // char is signed they would be negative and fall under the first test.
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']' || c == '\\')
      return std::unexpected(invalid);
  }
  out.domain = std::string(domain);
  out.port = *port;
  return out;
}

// Splits "host", "host:port" or "[v6]:port" and returns the first address found. A port that
// cannot be read leaves the default in place: "proxy:abc" with default 80 resolves as port 80. A
// failed look-up gives an IO error, an empty result AddressResolutionFailed.
std::expected<tcp::endpoint, ProxyConnectError> resolve_host_port(std::string_view text, uint16_t default_port) {
  std::string host;
  uint16_t port = default_port;
  if (text.starts_with('[') && text.find(']') != std::string_view::npos) {
    // A bracketed IPv6 literal: the first ':' lies inside the brackets, so
    // the host is read from them and the port follows "]:".
    auto close = text.find(']');
    // The brackets are cut off because system_resolve recognises an IPv6 literal only without
    // them: "[::1]:3128" gives host "::1" and leaves ":3128" for the port.
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.starts_with(':'))
      if (auto p = parse_u16_port(rest.substr(1))) port = *p;
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    if (auto p = parse_u16_port(text.substr(colon + 1))) port = *p;
  } else {
    host = std::string(text);
  }
  auto found = system_resolve(host, port);
  if (!found) return std::unexpected(ProxyConnectError::io(std::move(found.error())));
  if (found->empty()) return std::unexpected(ProxyConnectError::address_resolution(std::string(text)));
  return found->front();
}

// For HTTP and HTTPS each call makes a fresh look-up, unless the host is an IP literal, so a
// changed DNS answer is picked up. A SOCKS5 proxy returns the endpoint stored by
// parse_proxy_endpoint.
std::expected<tcp::endpoint, ProxyConnectError> resolve_proxy_socket_address(const ProxyConnector& connector) {
  LOG_TRACE(kProxyLogTarget, "Resolving socket address");
  const auto& ep = connector.endpoint;
  switch (ep.kind) {
    case ProxyEndpoint::Kind::Http: return resolve_host_port(ep.host, 80);
    case ProxyEndpoint::Kind::Https: return resolve_host_port(ep.host, 443);
    case ProxyEndpoint::Kind::Socks5: return ep.address;
  }
  return ep.address;
}

}  // namespace vyx_common
