// Rendezvous server addresses as the rendezvous-server test completes them
// before it connects (connect_server_socket, websocket_connect.hpp).
#pragma once

#include <string>

namespace vyx_common {

// The address with the default rendezvous port 21116 where it has none. A
// bare IPv6 address (as the IPv6 pattern of the server addresses sees it) is
// bracketed first: "fe80::1" gives "[fe80::1]:21116"; a bracketed address
// with port is kept; any other text is kept when it holds a ':' anywhere and
// gets ":21116" otherwise.
std::string with_default_rendezvous_port(std::string address);

}  // namespace vyx_common
