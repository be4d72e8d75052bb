/*
 * Checks how server addresses are split, shifted to another port and turned into WebSocket URLs.
 * The URL tests share a records fixture and set options first, because to_websocket_url depends on
 * the switch, the API server and the custom rendezvous server kept there. The parsing and
 * port-shift tests set no options and call the functions directly. An address that cannot be
 * converted must come back as it went in, or as nullopt from the parser.
 */
#include "vyx_common/server_address.hpp"

#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "vyx_common/config2.hpp"

using namespace vyx_common;

class ServerAddress : public vyx_test::RecordsTest {};

// The port picks the role: 21116 and the one below it give /ws/id, other positive ports /ws/relay.
// A name loses its port and gets wss when the api-server text begins with https. An IP literal
// keeps ws and gets a new port instead: 21116 + 2 = 21118, 21115 + 3 = 21118, 21117 + 2 = 21119.
TEST_F(ServerAddress, WebSocketUrlOfEachAddressForm) {
  config2_set_option("allow-websocket", "Y");
  const struct {
    const char* what;
    const char* api_server;
    const char* address;
    const char* url;
  } cases[] = {
      {"rendezvous port, name, plain api", "", "h.example:21116", "ws://h.example/ws/id"},
      {"rendezvous port, name, https api", "https://api.example", "h.example:21116", "wss://h.example/ws/id"},
      {"upper-case HTTPS is not https", "HTTPS://api.example", "h.example:21116", "ws://h.example/ws/id"},
      {"api text shorter than https", "http", "h.example:21116", "ws://h.example/ws/id"},
      {"NAT-test port beside it", "", "h.example:21115", "ws://h.example/ws/id"},
      {"relay port above", "", "h.example:21117", "ws://h.example/ws/relay"},
      {"any other port is a relay", "https://a", "h.example:30000", "wss://h.example/ws/relay"},
      {"IPv4 rendezvous port", "https://a", "192.0.2.7:21116", "ws://192.0.2.7:21118"},
      {"IPv4 NAT-test port gets three", "", "192.0.2.7:21115", "ws://192.0.2.7:21118"},
      {"IPv4 relay", "", "192.0.2.7:21117", "ws://192.0.2.7:21119"},
      {"bracketed IPv6", "https://a", "[2001:db8::1]:21116", "ws://[2001:db8::1]:21118"},
      {"plus sign before the port", "", "h.example:+21116", "ws://h.example/ws/id"},
      {"bare IPv6 unchanged", "", "2001:db8::1", "2001:db8::1"},
      {"no port unchanged", "", "h.example", "h.example"},
      {"port 0 unchanged", "", "h.example:0", "h.example:0"},
      {"port not a number unchanged", "", "h.example:abc", "h.example:abc"},
      {"two colons unchanged", "", "h.example:1:2", "h.example:1:2"},
      {"hex host reads as bare IPv6", "", "beef:8080", "beef:8080"},
      {"IPv6 beginning with :: unchanged", "", "[::1]:21116", "[::1]:21116"},
      {"IPv6 ending with :: unchanged", "", "[2001:db8::]:21116", "[2001:db8::]:21116"},
      {"IPv4 without port unchanged", "", "192.0.2.7", "192.0.2.7"},
      {"wss URL unchanged", "", "wss://h.example/ws/id", "wss://h.example/ws/id"},
      {"ws URL unchanged", "", "ws://h.example:21118", "ws://h.example:21118"},
      {"empty stays empty", "", "", ""},
      {"port near the 32-bit end wraps", "", "h.example:2147483647", "ws://h.example/ws/relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, so that no api-server value carries over from the case before.
    config2_set_option("api-server", c.api_server);
    EXPECT_EQ(to_websocket_url(c.address), c.url);
  }
  // An IP literal's port arithmetic wraps in 32 bits instead of overflowing.
  EXPECT_EQ(to_websocket_url("192.0.2.7:2147483647"), "ws://192.0.2.7:-2147483647");
}

TEST_F(ServerAddress, WebSocketUrlNeedsTheSwitch) {
  // Neither the lower-case y nor the longer YES turns the switch on, so the address comes back
  // unchanged.
  for (const char* value : {"N", "", "y", "YES"}) {
    config2_set_option("allow-websocket", value);
    EXPECT_EQ(to_websocket_url("h.example:21116"), "h.example:21116") << value;
  }
}

TEST_F(ServerAddress, PortsCountFromTheCustomRendezvousServer) {
  config2_set_option("allow-websocket", "Y");
  // Only the port of this option matters here, as its host differs from those converted: 30000
  // takes the place of 21116, 29999 that of the NAT-test port, and 21116 becomes a relay port. For
  // the IP literal, 29999 + 3 = 30002.
  config2_set_option("custom-rendezvous-server", "h2.example:30000");
  EXPECT_EQ(to_websocket_url("h.example:30000"), "ws://h.example/ws/id");
  EXPECT_EQ(to_websocket_url("h.example:29999"), "ws://h.example/ws/id");
  EXPECT_EQ(to_websocket_url("h.example:21116"), "ws://h.example/ws/relay");
  EXPECT_EQ(to_websocket_url("10.1.1.1:29999"), "ws://10.1.1.1:30002");
}

TEST(ServerAddressParse, HostAndPort) {
  using P = std::optional<std::pair<std::string, int32_t>>;
  // One leading plus is accepted, a minus is not, and the number must fit int32_t: 2147483648 is
  // one too many. The host may be empty.
  EXPECT_EQ(parse_host_and_port("h:+21116"), P({"h", 21116}));
  EXPECT_EQ(parse_host_and_port("h:-1"), std::nullopt);
  EXPECT_EQ(parse_host_and_port("h:+-1"), std::nullopt);
  EXPECT_EQ(parse_host_and_port("h:+"), std::nullopt);
  EXPECT_EQ(parse_host_and_port("h:"), std::nullopt);
  EXPECT_EQ(parse_host_and_port("h:2147483648"), std::nullopt);
  EXPECT_EQ(parse_host_and_port("[::1]:80"), std::nullopt);  // no pattern match, several colons
  EXPECT_EQ(parse_host_and_port("[fe80:0::1]:80"), P({"[fe80:0::1]", 80}));
  EXPECT_EQ(parse_host_and_port(":80"), P({"", 80}));
  EXPECT_EQ(split_at_colons("a::b"), (std::vector<std::string>{"a", "", "b"}));
  // The cut falls at each "]:" and removes it, so the pieces before a cut lose their closing
  // bracket.
  EXPECT_EQ(split_at_bracket_colon("[a]:1]:2"), (std::vector<std::string>{"[a", "1", "2"}));
}

// Only a port above 0 is shifted, but the result is not checked: 1 - 1 gives 0. Text that does not
// read as host and port is returned unchanged.
TEST(ServerAddressParse, OffsetPort) {
  const struct {
    const char* address;
    int32_t delta;
    const char* result;
  } cases[] = {
      {"h.example:21116", -1, "h.example:21115"},
      {"[fe80:0::1]:21116", -1, "[fe80:0::1]:21115"},
      {"10.0.0.1:1", -1, "10.0.0.1:0"},
      {"h:65535", 1, "h:65536"},  // no range check
      {"h:2147483647", 1, "h:-2147483648"},  // wraps, never overflows
      {"h:1", std::numeric_limits<int32_t>::min(), "h:-2147483647"},
      {"fe80::1", -1, "fe80::1"},
      {"h.example", -1, "h.example"},
      {"a:b:1", -1, "a:b:1"},
      {"h:0", 1, "h:0"},
      {"h:-5", 1, "h:-5"},
      {"h:x", 1, "h:x"},
      {"cafe:80", 1, "cafe:80"},  // taken for a bare IPv6 address
      {"[::1]:80", 1, "[::1]:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(offset_port(c.address, c.delta), c.result) << c.address << " " << c.delta;
}
