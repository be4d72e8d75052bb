// Discovery of the machine's public IPv6 address: a local check of the
// source address the system would use, and Binding queries to three STUN
// servers at once, at most one run every 60 seconds. The result goes into a
// process-wide slot that nothing in the service reads yet.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyx_common/stun.hpp"

namespace corvane::common::probes {

// The STUN servers queried over IPv6, host-and-port texts in order; the
// first also serves the local check. Built in (CMake cache entry
// VYX_STUN_SERVERS, comma-separated), replaceable for the whole process.
std::vector<std::string> stun_ipv6_servers();
void set_stun_ipv6_servers(std::vector<std::string> servers);
// The resend interval and limit of every query (1 s and 10 s unless set).
void set_stun_query_timing(vyx_common::stun::Timing timing);

// The address found last, always with port 0; nullopt until one is found.
std::optional<boost::asio::ip::udp::endpoint> public_ipv6_address();
// Empties the slot and forgets the last run, as at process start (tests).
void reset_public_ipv6_slot();

// The body of the discovery thread: runs one discovery on a runtime of its
// own ("Failed building the Runtime" when it cannot be built).
void public_ipv6_thread_main();
// One discovery: skipped without a trace when the last permitted run began
// fewer than 60 whole seconds ago (monotonic clock hook); otherwise the
// local check and then the STUN queries.
boost::asio::awaitable<void> run_public_ipv6_probe();

// Resolves a STUN server text with the system resolver and takes the first
// IPv6 address; "Failed to resolve STUN ipv6 server address: <text>" when
// the answer holds none.
std::expected<boost::asio::ip::udp::endpoint, std::string> resolve_stun_ipv6(const std::string& server);

// One Binding query from a fresh socket on [::]:0: the server text with the
// address it saw, or the error. "STUN server returned non-IPv6 address: ..."
// when that address is an IPv4 one.
boost::asio::awaitable<std::expected<std::pair<std::string, boost::asio::ip::udp::endpoint>, std::string>>
query_stun_ipv6(std::string server);

}  // namespace corvane::common::probes
