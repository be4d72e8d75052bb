/*
 * Formats a TCP endpoint as address:port, bracketing IPv6 addresses to separate their colons from
 * the port's.
 */
#include "vyx_common/endpoint_text.hpp"

namespace vyx_common {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out.append(":").append(std::to_string(ep.port()));
  return out;
}

}  // namespace vyx_common
