// One STUN Binding query over IPv6, against fake servers of our own on [::1].
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>

#include "async_run.hpp"
#include "common/probes/public_ipv6.hpp"
#include "vyx_test/udp_peers.hpp"

namespace corvane::common::probes {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

class StunIpv6Query : public ::testing::Test {
 protected:
  void TearDown() override { set_stun_query_timing({}); }

  std::expected<std::pair<std::string, udp::endpoint>, std::string> query(const std::string& server) {
    return test::run_sync(ctx_, query_stun_ipv6(server));
  }

  asio::io_context ctx_;
};

TEST_F(StunIpv6Query, ReturnsTheServerWithTheAddressItSaw) {
  const udp::endpoint mapped(asio::ip::make_address("2001:db8::7"), 41000);
  test::FakeStun stun(mapped);
  auto got = query(stun.address());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, stun.address());
  EXPECT_EQ(got->second, mapped);  // the port as reported; only the stored address has port 0
  EXPECT_EQ(stun.stop().size(), 1u);
}

TEST_F(StunIpv6Query, AnIpv4AnswerIsAnError) {
  test::FakeStun stun(udp::endpoint(asio::ip::make_address("192.0.2.7"), 3478));
  auto got = query(stun.address());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "STUN server returned non-IPv6 address: 192.0.2.7:3478");
}

TEST_F(StunIpv6Query, AServerWithoutIpv6AddressOrAnswerFails) {
  auto v4 = query("127.0.0.1:9");
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error(), "Failed to resolve STUN ipv6 server address: 127.0.0.1:9");

  set_stun_query_timing({std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
  test::FakeStun silent(std::nullopt);
  auto none = query(silent.address());
  EXPECT_FALSE(none);
  EXPECT_FALSE(silent.stop().empty());
}

}  // namespace
}  // namespace corvane::common::probes
