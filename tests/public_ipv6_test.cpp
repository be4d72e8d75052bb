// Public IPv6 discovery against a real coturn and against fakes of our own,
// all on loopback: which answer wins, what is stored and logged, the
// 60-second gate, and that abandoned queries leave nothing open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <sstream>

#include "common/probes/public_ipv6.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/process_tools.hpp"
#include "vyx_test/udp_peers.hpp"

namespace corvane::common::probes {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using std::chrono::milliseconds;
using vyx_common::log::Level;

struct Line {
  Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};

class PublicIpv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_public_ipv6_slot();
    auto& h = vyx_common::platform::hooks();
    h.steady_now = [this] { return clock_; };
  }
  void TearDown() override {
    vyx_common::platform::reset_hooks();
    set_stun_query_timing({});
  }

  void advance(milliseconds d) { clock_ += d; }

  // The lines of the discovery, in order.
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& l : log_.lines())
      if (l.target == "libcorvane::common") out.push_back({l.level, l.message});
    return out;
  }

  vyx_test::LogCapture log_;
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
};

TEST_F(PublicIpv6, CoturnAnswerOverIpv6IsStoredWithPortZero) {
  test::Coturn turn;
  ASSERT_NE(turn.port(), 0) << turn.log_text();
  const std::string server = "[::1]:" + std::to_string(turn.port());
  set_stun_ipv6_servers({server});

  public_ipv6_thread_main();

  // ::1 is no global unicast address, so the local check stores nothing.
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {Level::Debug, "Found public IPv6 address via STUN server " + server + ": [::1]:0"}}));
  EXPECT_EQ(public_ipv6_address(), udp::endpoint(asio::ip::address_v6::loopback(), 0));
}

TEST_F(PublicIpv6, AnIpv4AnswerFailsOnlyItsOwnQuery) {
  test::Coturn turn;
  ASSERT_NE(turn.port(), 0) << turn.log_text();
  const std::string port = std::to_string(turn.port());
  const std::string mapped_v4 = "[::ffff:127.0.0.1]:" + port;
  set_stun_ipv6_servers({mapped_v4});

  public_ipv6_thread_main();
  auto first = lines();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].level, Level::Error);
  EXPECT_TRUE(first[0].message.starts_with(
      "Failed to get public IPv6 address: STUN server returned non-IPv6 address: 127.0.0.1:"))
      << first[0].message;
  EXPECT_EQ(public_ipv6_address(), std::nullopt);

  // Beside an IPv6 answer it simply drops out.
  log_.clear();
  advance(std::chrono::seconds(60));
  set_stun_ipv6_servers({mapped_v4, "[::1]:" + port});
  public_ipv6_thread_main();
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Debug, "Found public IPv6 address via STUN server [::1]:" + port +
                                                            ": [::1]:0"}}));
}

TEST_F(PublicIpv6, AServerWithoutIpv6AddressFailsBothWays) {
  set_stun_ipv6_servers({"127.0.0.1:9", "127.0.0.1:10"});
  public_ipv6_thread_main();
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {Level::Warn, "Failed to bind IPv6 socket: Failed to resolve STUN ipv6 server address: 127.0.0.1:9"},
                {Level::Error, "Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: 127.0.0.1:10"}}));
}

// In a network namespace of its own, lo holds a global (2001:db8::1) and a
// unique-local (fd00::1) address; the first server decides which one the
// local check sees as its source. The child reports the lines and the slot.
TEST_F(PublicIpv6, OnlyAGlobalLocalSourceIsStoredAndTheStunAnswerReplacesIt) {
  auto report = test::run_in_own_network(
      {"2001:db8::1", "fd00::1"},
      [&] {
        set_stun_query_timing({milliseconds(30), milliseconds(300)});
        const udp::endpoint mapped(asio::ip::make_address("2001:db8::5"), 41000);
        test::FakeStun answering(mapped);
        std::string out;
        auto run = [&](std::vector<std::string> servers) {
          log_.clear();
          advance(std::chrono::seconds(60));
          set_stun_ipv6_servers(std::move(servers));
          public_ipv6_thread_main();
          for (auto l : lines()) {
            // The peer's port is the child's own.
            if (auto at = l.message.find(answering.address()); at != std::string::npos)
              l.message.replace(at, answering.address().size(), "<peer>");
            out += (l.level == Level::Debug ? "debug: " : "other: ") + l.message + "\n";
          }
          auto slot = public_ipv6_address();
          std::ostringstream text;
          if (slot) text << *slot;
          out += "slot: " + (slot ? text.str() : "none") + "\n";
        };
        // Nothing answers on port 9: the local find stays in the slot.
        run({"[2001:db8::1]:9"});
        run({"[2001:db8::1]:9", answering.address()});
        reset_public_ipv6_slot();
        run({"[fd00::1]:9"});
        return out;
      },
      milliseconds(30000));
  ASSERT_TRUE(report) << report.error();
  const std::string failed = "other: Failed to get public IPv6 address: deadline has elapsed\n";
  EXPECT_EQ(*report, "debug: Found public IPv6 address locally: [2001:db8::1]:0\n" + failed +
                         "slot: [2001:db8::1]:0\n"
                         "debug: Found public IPv6 address locally: [2001:db8::1]:0\n"
                         "debug: Found public IPv6 address via STUN server <peer>: [2001:db8::5]:0\n"
                         "slot: [2001:db8::5]:0\n" +
                         failed + "slot: none\n");
}

TEST_F(PublicIpv6, RunsAtMostOnceInSixtyWholeSeconds) {
  set_stun_ipv6_servers({"127.0.0.1:9"});
  struct Step {
    milliseconds advance;
    bool runs;
  };
  const Step steps[] = {
      {milliseconds(0), true},       // the first start runs at once
      {milliseconds(59900), false},  // 59.9 s counts as 59
      {milliseconds(100), true},     // 60 s after the first run's start
      {milliseconds(1000), false},   // the gate counts from the last run
  };
  for (const auto& step : steps) {
    log_.clear();
    advance(step.advance);
    public_ipv6_thread_main();
    EXPECT_EQ(lines().size(), step.runs ? 2u : 0u) << "after " << step.advance.count() << " ms more";
  }
}

TEST_F(PublicIpv6, ASilentServerGetsTheSameRequestEveryIntervalThenTheRunFails) {
  test::FakeStun silent(std::nullopt);
  set_stun_ipv6_servers({silent.address()});
  set_stun_query_timing({milliseconds(30), milliseconds(300)});

  public_ipv6_thread_main();

  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Error, "Failed to get public IPv6 address: deadline has elapsed"}}));
  auto requests = silent.stop();
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& r : requests) EXPECT_EQ(r, requests[0]);
}

TEST_F(PublicIpv6, TheFirstAnswerWinsAndTheOtherQueriesAreClosed) {
  const udp::endpoint mapped(asio::ip::make_address("2001:db8::5"), 41000);
  test::FakeStun silent_a(std::nullopt), answering(mapped), silent_b(std::nullopt);
  set_stun_ipv6_servers({silent_a.address(), answering.address(), silent_b.address()});
  // Queries that were not abandoned would hold this run far beyond the
  // test's time-out.
  set_stun_query_timing({milliseconds(1000), std::chrono::hours(1)});
  long before = test::open_fd_count(getpid());

  public_ipv6_thread_main();

  EXPECT_EQ(test::open_fd_count(getpid()), before);
  EXPECT_EQ(public_ipv6_address(), udp::endpoint(mapped.address(), 0));
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Debug, "Found public IPv6 address via STUN server " +
                                                            answering.address() + ": [2001:db8::5]:0"}}));
  EXPECT_FALSE(silent_a.stop().empty());
}

}  // namespace
}  // namespace corvane::common::probes
