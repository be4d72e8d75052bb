// Server address texts ("host:port", "[ipv6]:port"): splitting them, moving
// their port, and mapping them to WebSocket URLs when the WebSocket transport
// is on (option "allow-websocket" is "Y"). None of these fails: a text that
// does not parse comes back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx_common {

// The pieces of `text` split at every ':' / every "]:", empty pieces kept.
std::vector<std::string> split_at_colons(std::string_view text);
std::vector<std::string> split_at_bracket_colon(std::string_view text);

// A port text: a signed 32-bit decimal with an optional leading '+' or '-',
// valid only above 0.
std::optional<int32_t> parse_server_port(std::string_view text);

// Host and port of "host:port" (exactly one ':') or "[ipv6]:port" (the host
// keeps its brackets); none for a bare IPv6 address, a missing or bad port,
// or several ':' outside brackets.
std::optional<std::pair<std::string, int32_t>> parse_host_and_port(std::string_view address);

// The address with its port moved by `delta`, in wrapping 32-bit arithmetic
// with no range check; unchanged when it has no single valid port (a bare
// IPv6 address, and a short hex host such as "cafe:80" which reads as one).
std::string offset_port(std::string_view address, int32_t delta);

// The WebSocket URL of a server address, or the address unchanged (option
// "allow-websocket" not "Y", already a ws:// or wss:// URL, no valid port).
// The port P is compared with the rendezvous port B (21116 when the current
// rendezvous address has none): an IP literal gives "ws://host:P+2" (P+3
// when P = B - 1); a name gives "/ws/id" for B and B - 1 and "/ws/relay"
// otherwise, with no port and the scheme "wss" exactly when the option
// "api-server" begins "https".
std::string to_websocket_url(std::string_view address);

}  // namespace vyx_common
