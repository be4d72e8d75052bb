// Text forms the network layer's messages share.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace vyx_common {

// A text in the debug form of log lines: quoted, with '"', '\\' and control
// characters escaped.
std::string debug_quoted(std::string_view s);
// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace vyx_common
