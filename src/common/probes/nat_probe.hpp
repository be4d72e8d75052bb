// The NAT-type test, one of the two network probes the service starts when
// its connection mode changes, on a detached thread with a runtime of its
// own. It connects twice from one local port to the rendezvous server (its
// port and the port below) and compares the public ports the server saw:
// equal is ASYMMETRIC (1), different is SYMMETRIC (2). With a proxy or
// WebSocket in use it stores SYMMETRIC at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::common::probes {

// Bounds of the server list a NAT answer may carry before it is stored (it
// comes from whoever answers on the rendezvous port, over plain TCP). An
// entry is a host and port: a host name is at most 253 characters in text
// form (RFC 1035, 255 octets on the wire), ':' and a port add at most six.
// A deployment lists a handful of servers; the rendezvous-server test opens
// one connection to each at once, so 64 is far beyond any real list. A list
// beyond either bound is not stored at all, nor its serial.
inline constexpr size_t kMaxListedRendezvousServers = 64;
inline constexpr size_t kMaxRendezvousServerTextLength = 253 + 6;

// Body of the NAT thread.
void nat_probe_thread_main();
// One guarded series: the refresh_proxy_settings hook (probes.hpp) first,
// then NAT-type tests with back-off (1, 3, 7, ... 300 s through the platform
// sleep hook) until a test determines a type or a non-zero type is stored.
// Returns at once while another series runs.
void run_nat_probe_rounds();
// One NAT-type test: true when a type was determined and stored, false when
// an answer was missing or held no usable port, or the error's text.
boost::asio::awaitable<std::expected<bool, std::string>> probe_nat_type();

// A NAT series is running.
bool nat_probe_running();

// The NAT type's logged name: UNKNOWN_NAT, ASYMMETRIC or SYMMETRIC.
std::string_view nat_type_name(int32_t nat_type);

}  // namespace corvane::common::probes
