// The text form of a TCP endpoint in the network layer's messages.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace vyx_common {

// "1.2.3.4:80" for IPv4, "[::1]:80" for IPv6 (the address in its usual text
// form, the port in decimal). Never fails.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace vyx_common
