// Reaching a rendezvous server the way the service would talk to it: the
// address completed with the default port, then WebSocket when the
// WebSocket transport applies, else TCP directly or through the proxy.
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
