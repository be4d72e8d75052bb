// Outgoing TCP connections of the network layer: to the target directly, or
// through the proxy of the settings (HTTP CONNECT, HTTPS proxy, SOCKS5),
// always as a TCP message stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <optional>
#include <string>

#include "vyx_common/io_error.hpp"
#include "vyx_common/tcp_message_stream.hpp"

namespace vyx_common {

// The public wildcard-DNS service that answers "<a.b.c.d>.<domain>" with
// that IPv4 address (and, where it can, an IPv6 one). A build setting; the
// built-in name does not resolve.
#ifndef VYX_WILDCARD_DNS_DOMAIN
#define VYX_WILDCARD_DNS_DOMAIN "wildcard-dns.corvane.example"
#endif
inline constexpr std::string_view kWildcardDnsDomain = VYX_WILDCARD_DNS_DOMAIN;

// Connects to `target` ("host:port", "[v6]:port"). With no proxy in the
// settings: every address the resolver gives, in its order, each with its
// own time-out ("invalid socket address" without ':', "invalid port value",
// the resolver's error, or "Failed to connect to <target>"). With a proxy:
// its URL parsed (no direct fall-back), the stored user and password when
// both are set, then the proxy's kind. Every socket is bound to `local` or to
// the unspecified address of the destination's family, port 0. The stream
// records the local address of the connection to the target or the proxy.
boost::asio::awaitable<std::expected<TcpMessageStream, IoError>> connect_through_proxy(
    std::string target, std::optional<boost::asio::ip::tcp::endpoint> local, uint64_t timeout_ms);

// One resolved address: "Failed to connect to <address>" when it does not
// connect.
boost::asio::awaitable<std::expected<TcpMessageStream, IoError>> connect_direct(
    boost::asio::ip::tcp::endpoint target, std::optional<boost::asio::ip::tcp::endpoint> local, uint64_t timeout_ms);

// An IPv6 address for an IPv4 target through the wildcard-DNS service;
// "Failed to get ipv6 from <domain>" when the answer holds none.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, IoError>> ipv6_via_wildcard_dns(
    boost::asio::ip::tcp::endpoint target);

}  // namespace vyx_common
