// The real probes through handler_host, composed as the service is: an
// Options change that switches the connection mode runs the public IPv6
// discovery against HANDLER_HOST_STUN and the NAT-type test against the
// rendezvous server of the settings, TestRendezvousServer measures the listed
// servers, and the codec check's child run of the host ends at once. Every
// peer is the test's own, on loopback.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/ip/address.hpp>

#include "handler_host_process.hpp"
#include "ipc/messages/data_json.hpp"
#include "vyx_test/rendezvous_peers.hpp"
#include "vyx_test/udp_peers.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ipc::messages::write_data;
using test::FakeNatServer;
using test::HandlerHost;
namespace data = ipc::messages::data;

// Sends one message on a connection of its own and does not wait for a reply, which suits messages
// whose effect shows up in the log. False means that connecting or sending failed.
bool send_message(HandlerHost& host, const ipc::messages::Data& message) {
  auto s = host.connect();
  return s && test::send_frame(s, write_data(message));
}

TEST(HandlerHostProbes, SwitchingFromWebSocketToDirectRunsBothProbesAgainstTheTestsPeers) {
  const boost::asio::ip::udp::endpoint mapped(boost::asio::ip::make_address("2001:db8::7"), 41000);
  test::FakeStun stun(mapped);
  // Both answers report the same port, 4000. That is the case the host logs as ASYMMETRIC and
  // stores as nat_type = 1 below.
  FakeNatServer::Reply same_port;
  same_port.port = 4000;
  FakeNatServer nat({same_port, same_port});
  // The peers must exist before the host starts, since their addresses go into its environment and
  // settings. The settings begin with websocket on, so that the "N" sent later is a real change of
  // mode.
  HandlerHost host({}, std::nullopt, {"HANDLER_HOST_STUN=" + stun.address()},
                   "[options]\nallow-websocket = 'Y'\ncustom-rendezvous-server = '" + nat.address() + "'\n");
  ASSERT_TRUE(host.wait_serving());

  auto s = host.connect();
  // The server is sent again because an Options message replaces the whole set; without it the NAT
  // test would lose its peer.
  ASSERT_TRUE(test::send_frame(s, R"({"t":"Options","c":{"allow-websocket":"N","custom-rendezvous-server":")" +
                                      nat.address() + R"("}})"));
  // This acknowledges the options only. The probes report through the log, which is therefore
  // polled.
  EXPECT_EQ(test::read_frame(s, 5000ms), R"({"t":"Options","c":null})");

  EXPECT_TRUE(test::wait_until(
      [&] {
        return host.log_contains("Found public IPv6 address via STUN server " + stun.address() + ": [2001:db8::7]:0");
      },
      20000ms))
      << host.log();
  EXPECT_TRUE(test::wait_until([&] { return host.log_contains("Tested nat type: ASYMMETRIC in "); }, 20000ms))
      << host.log();
  // One request for each of the two prepared replies.
  EXPECT_EQ(nat.finish().size(), 2u);
  EXPECT_FALSE(stun.stop().empty());
  EXPECT_NE(test::read_file(host.config2_file()).find("nat_type = 1\n"), std::string::npos);
}

TEST(HandlerHostProbes, TestRendezvousServerConnectsToEveryListedServer) {
  // Port 0 lets the system pick free ports, which are then read back for the settings.
  int listeners[2] = {test::listen_tcp(0), test::listen_tcp(0)};
  const std::string a = "127.0.0.1:" + std::to_string(test::local_port(listeners[0]));
  const std::string b = "127.0.0.1:" + std::to_string(test::local_port(listeners[1]));
  HandlerHost host({}, std::nullopt, {}, "serial = 4\n[options]\nrendezvous-servers = '" + a + "," + b + "'\n");
  ASSERT_TRUE(host.wait_serving());

  ASSERT_TRUE(send_message(host, data::TestRendezvousServer{}));

  EXPECT_TRUE(test::wait_until([&] { return host.log_contains("Update rendezvous_server in config to 127.0.0.1:"); },
                               20000ms))
      << host.log();
  for (int fd : listeners) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout only asks for the present state. A connection that was never accepted stays
    // queued, so its listener still polls as readable.
    EXPECT_EQ(::poll(&p, 1, 0), 1) << "no connection came";
    ::close(fd);
  }
}

TEST(HandlerHostProbes, TheCodecCheckChildOfTheHostEndsAtOnce) {
  HandlerHost host({});
  ASSERT_TRUE(host.wait_serving());
  const std::string log_before = host.log();

  ASSERT_TRUE(send_message(host, data::CheckHwcodec{}));

  // Waits for the line without its status, so a failing child shows up in the next check at once
  // and not as a timeout.
  ASSERT_TRUE(test::wait_until([&] { return host.log_contains("Check hwcodec config, exit with: "); }, 15000ms))
      << host.log();
  EXPECT_TRUE(host.log_contains("Check hwcodec config, exit with: exit status: 0")) << host.log();
  // The child is a run of the same program. The old text must still be at the start of the current
  // log, with new lines only added after it.
  EXPECT_TRUE(host.log().starts_with(log_before)) << "the host's log was not rotated";
  EXPECT_TRUE(test::RawSocket::connect(host.socket_path())) << "the host still serves";
}

}  // namespace
}  // namespace corvane
