// Outgoing TCP sockets of the network layer: an unconnected socket bound to
// a local address, and its connect bounded by a deadline.
//
// Both address-reuse options are set before the bind, so several sockets may
// hold the same local address and port at once, and a new connection may
// take the local address and port of one just closed (the NAT-type probe
// connects twice from one local port).
//
// Linux has no per-socket way to mute SIGPIPE: every send on these sockets
// passes MSG_NOSIGNAL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>

#include "vyx_common/deadline.hpp"
#include "vyx_common/io_error.hpp"
#include "vyx_common/unique_fd.hpp"

namespace vyx_common {

// A TCP socket of the local address's family (IPv4 or IPv6), non-blocking
// and close-on-exec, with SO_REUSEPORT and SO_REUSEADDR set (a failure to set
// either is ignored), bound to `local` (port 0: the system picks one).
// Returns the system error of the socket creation or of the bind; no
// descriptor stays open on failure.
std::expected<UniqueFd, IoError> new_bound_tcp_socket(const boost::asio::ip::tcp::endpoint& local);

// Connects a socket made by new_bound_tcp_socket to `remote` and hands it to
// the calling coroutine's executor. Returns the connect's system error, or
// deadline_elapsed() when the deadline passes first; the socket is closed on
// every failure.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, IoError>> connect_tcp_socket(
    UniqueFd socket, boost::asio::ip::tcp::endpoint remote, Deadline deadline);

}  // namespace vyx_common
