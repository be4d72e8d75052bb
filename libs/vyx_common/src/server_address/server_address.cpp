/*
 * Takes apart server addresses written as text and rebuilds them with a moved port or as a
 * WebSocket URL. Two patterns tell IP literals from other names, and the split helpers cut the
 * port off. offset_port and to_websocket_url hand back text they cannot take apart unchanged
 * instead of reporting an error. to_websocket_url also depends on stored options and on the
 * rendezvous address in force at the time of the call.
 */
#include "vyx_common/server_address.hpp"

#include <re2/re2.h>

#include <charconv>

#include "vyx_common/config2.hpp"
#include "vyx_common/rendezvous_server.hpp"

namespace vyx_common {

namespace {

const RE2& ipv4_pattern() {
  static const RE2* re = new RE2(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  return *re;
}

// A bare IPv6 address of hex groups, or a bracketed one with a port. Its
// groups never begin or end with "::", so "[::1]:21116" does not match.
const RE2& ipv6_pattern() {
  static const RE2* re = new RE2(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return *re;
}

// A pattern that failed to compile matches nothing, so its addresses are then treated like host
// names.
bool matches(const RE2& re, std::string_view text) { return re.ok() && RE2::FullMatch(text, re); }

// Empty pieces are kept, so the piece count is always the number of separators plus one; callers
// rely on this when they demand exactly two.
std::vector<std::string> split_at(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = text.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, p - start));
    start = p + sep.size();
  }
}

}  // namespace

std::vector<std::string> split_at_colons(std::string_view text) { return split_at(text, ":"); }
std::vector<std::string> split_at_bracket_colon(std::string_view text) { return split_at(text, "]:"); }

// The limit is that of int32_t, not 65535: "70000" is accepted, "3000000000" overflows and gives
// none. "-5" is read as a number but then refused, as is "0".
std::optional<int32_t> parse_server_port(std::string_view text) {
  // One sign at most: "+5" and "-5" read, "+-5" and "+" do not.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value <= 0) return std::nullopt;
  return value;
}

std::optional<std::pair<std::string, int32_t>> parse_host_and_port(std::string_view address) {
  if (matches(ipv6_pattern(), address)) {
    if (!address.starts_with('[')) return std::nullopt;
    auto pieces = split_at_bracket_colon(address);
    if (pieces.size() != 2) return std::nullopt;
    auto port = parse_server_port(pieces[1]);
    if (!port) return std::nullopt;
    // The split at "]:" took the closing bracket away, so it is put back: "[2001:db8::1]:80" gives
    // "[2001:db8::1]" and 80.
    return std::pair{pieces[0] + "]", *port};
  }
  if (address.find(':') == std::string_view::npos) return std::nullopt;
  auto pieces = split_at_colons(address);
  if (pieces.size() != 2) return std::nullopt;
  auto port = parse_server_port(pieces[1]);
  if (!port) return std::nullopt;
  return std::pair{pieces[0], *port};
}

std::string offset_port(std::string_view address, int32_t delta) {
  std::vector<std::string> pieces;
  std::string_view sep;
  if (matches(ipv6_pattern(), address)) {
    if (!address.starts_with('[')) return std::string(address);
    pieces = split_at_bracket_colon(address);
    sep = "]:";
  } else {
    if (address.find(':') == std::string_view::npos) return std::string(address);
    pieces = split_at_colons(address);
    sep = ":";
  }
  if (pieces.size() != 2) return std::string(address);
  auto port = parse_server_port(pieces[1]);
  if (!port) return std::string(address);
  // Wrapping sum: the result is not checked against the port range.
  auto moved = static_cast<int32_t>(static_cast<uint32_t>(*port) + static_cast<uint32_t>(delta));
  std::string out = pieces[0];
  // The separator restores what the split removed, including the bracket: "[2001:db8::1]:80" moved
  // by 1 becomes "[2001:db8::1]:81".
  out.append(sep).append(std::to_string(moved));
  return out;
}

std::string to_websocket_url(std::string_view address) {
  if (config2_option(kAllowWebsocket) != "Y") return std::string(address);
  if (address.empty()) return {};
  if (address.starts_with("ws://") || address.starts_with("wss://")) return std::string(address);
  auto parsed = parse_host_and_port(address);
  if (!parsed) return std::string(address);
  const auto& [host, port] = *parsed;

  int32_t base = kDefaultRendezvousPort;
  if (auto rendezvous = parse_host_and_port(rendezvous_server_address())) base = rendezvous->second;
  const bool beside_rendezvous = port == base || port == base - 1;
  // Both ports of the rendezvous pair land on the same WebSocket port. With base 21116, 21115 and
  // 21116 both give 21118, while 21117 gives 21119.
  const uint32_t step = port == base - 1 ? 3 : 2;
  auto ws_port = static_cast<int32_t>(static_cast<uint32_t>(port) + step);

  // IP literals keep an explicit port and plain ws. Other hosts lose the port and are told apart
  // by path, with the scheme following the api-server option.
  if (matches(ipv4_pattern(), address) || matches(ipv6_pattern(), address))
    return "ws://" + host + ":" + std::to_string(ws_port);
  const std::string api = config2_option("api-server");
  const char* scheme = api.starts_with("https") ? "wss" : "ws";
  return std::string(scheme) + "://" + host + (beside_rendezvous ? "/ws/id" : "/ws/relay");
}

}  // namespace vyx_common
