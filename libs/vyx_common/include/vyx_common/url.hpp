// A small URL parser after the WHATWG URL Standard, for proxy URLs: absolute
// URLs only (no base), special and non-special schemes, percent-encoded user
// information, hosts with the IPv4 number forms and IPv6 compression, default
// ports dropped, and the standard serialisation.
//
// Host names must be ASCII: this parser carries no IDNA tables, so a host
// with any other character fails with "invalid international domain name".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vyx_common::url {

// Why a text is not a URL. The text of each is what callers print.
enum class UrlError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  Overflow,
};
std::string_view url_error_text(UrlError e);
// The variant's name, as debug forms print it.
std::string_view url_error_name(UrlError e);

struct Ipv6Host {
  std::array<uint16_t, 8> pieces{};
  bool operator==(const Ipv6Host&) const = default;
};
struct Ipv4Host {
  uint32_t address = 0;
  bool operator==(const Ipv4Host&) const = default;
};
// A host of a special URL that is not an address.
struct DomainHost {
  std::string name;
  bool operator==(const DomainHost&) const = default;
};
// A host of a non-special URL that is not an IPv6 address, percent-encoded.
struct OpaqueHost {
  std::string text;
  bool operator==(const OpaqueHost&) const = default;
};
// An empty host ("file:///x", "foo:///x") is an empty DomainHost or
// OpaqueHost: the URL writes "//" for it, but has_host() is false.
using Host = std::variant<DomainHost, Ipv4Host, Ipv6Host, OpaqueHost>;

// The host as a URL writes it: IPv6 in brackets with its longest zero run
// compressed, IPv4 in dotted decimal.
std::string serialize_host(const Host& host);
std::string serialize_ipv4(uint32_t address);
std::string serialize_ipv6(const Ipv6Host& address);

struct Url {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<Host> host;
  std::optional<uint16_t> port;  // none also when it was the scheme's default
  bool opaque_path = false;
  std::vector<std::string> path;  // one segment when opaque_path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // A host that is not empty.
  bool has_host() const;
  // Host and port as the URL writes them ("h", "h:8080", "[::1]:1080"); empty without host.
  std::string host_and_port() const;
  // The whole URL in its normalised text form.
  std::string serialize() const;
};

// The port a special scheme leaves out; none for other schemes.
std::optional<uint16_t> default_port(std::string_view scheme);

std::expected<Url, UrlError> parse_url(std::string_view input);

}  // namespace vyx_common::url
