// Close in a real process: handler_host serves the main channel with the
// real handler, in the main role (no arguments) and in the server role.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "handler_host_process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::HandlerHost;
using Clock = std::chrono::steady_clock;

// A raw string, so the quotes of the JSON message need no escapes.
constexpr std::string_view kClose = R"({"t":"Close"})";

// Checks the order of a close in the main role: the socket file goes first, open connections are
// served during a pause, the relaunch follows, and the process exits last.
TEST(CloseProcess, MainRoleRemovesSocketRelaunchesAndExits) {
  HandlerHost host({});
  ASSERT_TRUE(host.wait_serving());
  auto closer = host.connect();
  auto other = host.connect();
  ASSERT_TRUE(closer && other);

  // Taken before the frame is sent, so the measured times include the whole pause and the lower
  // bounds below cannot fail through a late start of the clock.
  const auto start = Clock::now();
  ASSERT_TRUE(test::send_frame(closer, kClose));
  ASSERT_TRUE(test::wait_until([&] { return !host.socket_exists(); }, 5000ms));

  // During the pause the other connection is still served.
  ASSERT_TRUE(test::send_frame(other, R"({"t":"ClickTime","c":0})"));
  EXPECT_EQ(test::read_frame(other, 5000ms), R"({"t":"ClickTime","c":0})");
  // The relaunch must not have happened yet, which shows that the reply above came during the
  // pause.
  EXPECT_FALSE(test::fs::exists(host.open_args()));

  ASSERT_TRUE(test::wait_until([&] { return test::fs::exists(host.open_args()); }, 10000ms));
  const auto relaunched = Clock::now() - start;
  // The file holds the arguments of the relaunch, one per line.
  EXPECT_EQ(test::read_file(host.open_args()), "-n\n/Applications/" + host.app() + ".app\n");
  // Leaves 100 ms of slack under the 1.5 s pause.
  EXPECT_GE(relaunched, 1400ms);

  EXPECT_EQ(host.wait_exit(10000ms), 255);
  // The exit comes after the relaunch with a further delay, so this bound is higher than the one
  // above.
  EXPECT_GE(Clock::now() - start, 1700ms);
  EXPECT_FALSE(host.socket_exists());
}

TEST(CloseProcess, RelaunchRunsOnlyAnAbsoluteProgramAndItsFailureIsIgnored) {
  // The first is a relative name and the second an absolute path that does not exist. Neither may
  // leave an argument file, and the exit code and socket removal must be the same as after a
  // relaunch that works.
  for (const char* open : {"open", "/nonexistent/open"}) {
    SCOPED_TRACE(open);
    HandlerHost host({}, open);
    ASSERT_TRUE(host.wait_serving());
    auto closer = host.connect();
    ASSERT_TRUE(test::send_frame(closer, kClose));
    EXPECT_EQ(host.wait_exit(10000ms), 255);
    EXPECT_FALSE(test::fs::exists(host.open_args()));
    EXPECT_FALSE(host.socket_exists());
  }
}

TEST(CloseProcess, ServerRoleExitsAtOnceAndKeepsTheSocket) {
  HandlerHost host({"--server"});
  ASSERT_TRUE(host.wait_serving());
  auto closer = host.connect();
  const auto start = Clock::now();
  ASSERT_TRUE(test::send_frame(closer, kClose));
  EXPECT_EQ(host.wait_exit(10000ms), 255);
  // No pause of the main role: well before its 1.5 s.
  EXPECT_LT(Clock::now() - start, 1400ms);
  // Unlike the main role, this one leaves the socket file in place.
  EXPECT_TRUE(host.socket_exists());
  EXPECT_FALSE(test::fs::exists(host.open_args()));
}

// An argument other than the server one also skips both the socket removal and the relaunch.
TEST(CloseProcess, OtherRoleExitsWithoutRelaunch) {
  HandlerHost host({"--tray"});
  ASSERT_TRUE(host.wait_serving());
  auto closer = host.connect();
  ASSERT_TRUE(test::send_frame(closer, kClose));
  EXPECT_EQ(host.wait_exit(10000ms), 255);
  EXPECT_TRUE(host.socket_exists());
  EXPECT_FALSE(test::fs::exists(host.open_args()));
}

}  // namespace
}  // namespace corvane
