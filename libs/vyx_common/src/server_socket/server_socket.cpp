#include "vyx_common/server_socket.hpp"

#include <re2/re2.h>

#include "vyx_common/rendezvous_server.hpp"

namespace vyx_common {
namespace {

// A bare IPv6 address, or a bracketed one followed by ':' and a port.
const RE2& ipv6_pattern() {
  static const auto* re = new RE2(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return *re;
}

}  // namespace

std::string with_default_rendezvous_port(std::string address) {
  const std::string port = std::to_string(kDefaultRendezvousPort);
  if (ipv6_pattern().ok() && RE2::FullMatch(address, ipv6_pattern())) {
    if (address.starts_with('[')) return address;
    return "[" + address + "]:" + port;
  }
  if (address.find(':') != std::string::npos) return address;
  return address + ":" + port;
}

}  // namespace vyx_common
