// Completing rendezvous server addresses before a connection test.
#include <gtest/gtest.h>

#include "vyx_common/server_socket.hpp"

namespace vyx_common {
namespace {

// An address that matches the IPv6 pattern gets brackets, so that the added port cannot be read as
// one more group. Otherwise a colon counts as a port already present and the text stays as it is,
// which is how "::1" comes through unchanged; without a colon, ":21116" is appended.
TEST(ServerAddressCompletion, DefaultPortWhereTheAddressHasNone) {
  struct Case {
    const char* address;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {"rs.example.net", "rs.example.net:21116", "host name without port"},
      {"rs.example.net:30000", "rs.example.net:30000", "host and port"},
      {"10.1.2.3", "10.1.2.3:21116", "IPv4 without port"},
      {"fe80::1", "[fe80::1]:21116", "bare IPv6 bracketed"},
      {"[fe80::1]:30000", "[fe80::1]:30000", "bracketed IPv6 with port"},
      {"::1", "::1", "leading '::' misses the pattern but holds ':'"},
      {"[::1]", "[::1]", "brackets without port miss the pattern but hold ':'"},
      {"beef:ab12", "[beef:ab12]:21116", "hex-only host and a hex port read as IPv6"},
      {"beef:30000", "beef:30000", "a five-digit port is no IPv6 group"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_rendezvous_port(c.address), c.want) << c.why;
}

}  // namespace
}  // namespace vyx_common
