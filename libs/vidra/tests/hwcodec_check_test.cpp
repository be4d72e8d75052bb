// The codec check child, run for real with a small fake child program and
// short poll settings.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "vidra/common/hwcodec.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/test_home.hpp"

namespace vidra {
namespace {

using namespace std::chrono_literals;

class HwcodecCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    args_report_ = home_.dir() + "/args";
    ::setenv("FAKE_CHILD_ARGS_REPORT", args_report_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"FAKE_CHILD_ARGS_REPORT", "FAKE_CHILD_FD_REPORT", "FAKE_CHILD_SLEEP_MS", "FAKE_CHILD_EXIT",
                          "FAKE_CHILD_UID"})
      ::unsetenv(v);
  }
  // Short polls; the check thread reports its end through the promise.
  void configure(int polls, std::chrono::milliseconds interval, std::string program = VIDRA_FAKE_CHILD) {
    HwcodecCheckSettings s;
    s.executable = std::move(program);
    s.polls = polls;
    s.poll_interval = interval;
    s.on_finished = [done = done_] { done->set_value(); };
    set_hwcodec_check_settings(std::move(s));
  }
  bool finished(std::chrono::seconds limit = 60s) {
    return finished_.wait_for(limit) == std::future_status::ready;
  }
  // How many times the child ran (it notes its argument list each time).
  std::string child_args() const { return vyx_test::read_file(args_report_); }

  vyx_test::TestHome home_;
  vyx_test::LogCapture cap_;
  std::string args_report_;
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
  std::future<void> finished_ = done_->get_future();
};

TEST_F(HwcodecCheck, ExitStatusSeenWithoutKill) {
  ::setenv("FAKE_CHILD_SLEEP_MS", "250", 1);
  ::setenv("FAKE_CHILD_EXIT", "3", 1);
  configure(30, 100ms);
  const auto start = std::chrono::steady_clock::now();
  hwcodec_check();
  ASSERT_TRUE(finished());
  // Seen at a poll well before the last one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(cap_.count("Check hwcodec config, exit with: exit status: 3"), 1u);
  EXPECT_EQ(cap_.count_prefix("Check hwcodec config"), 1u);
  EXPECT_EQ(child_args(), "--check-hwcodec-config\n");
}

TEST_F(HwcodecCheck, HangingChildIsKilledAndReaped) {
  ::setenv("FAKE_CHILD_SLEEP_MS", "-1", 1);
  configure(3, 50ms);
  hwcodec_check();
  ASSERT_TRUE(finished());
  // Killed after the last poll; 30 ms later either already reaped or
  // waited for.
  const bool seen = cap_.count("Check hwcodec config, exit with: signal: 9 (SIGKILL)") == 1;
  const bool waited = cap_.count("Check hwcodec config, status not ready yet, let's really wait") == 1 &&
                      cap_.count("Check hwcodec config, wait result: signal: 9 (SIGKILL)") == 1;
  EXPECT_TRUE(seen || waited);
  // No zombie: this process has no child left to wait for.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Removes a capability from the calling thread's effective set; threads it
// starts afterwards inherit that.
bool drop_effective_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// The system refuses the kill: the child runs as another user and the check
// thread may not signal other users' processes. The refusal is logged with
// its kind, and the child is waited for until it ends by itself.
TEST_F(HwcodecCheck, RefusedKillIsLoggedWithTheErrorKind) {
  if (::geteuid() != 0) GTEST_SKIP() << "the child can switch to another user only when run by root";
  ::setenv("FAKE_CHILD_UID", "65534", 1);
  ::setenv("FAKE_CHILD_SLEEP_MS", "600", 1);
  configure(2, 50ms);
  ASSERT_TRUE(drop_effective_capability(CAP_KILL));
  hwcodec_check();
  ASSERT_TRUE(finished());
  std::vector<vyx_test::CapturedLine> refused;
  for (const auto& line : cap_.lines())
    if (line.message.starts_with("Os {")) refused.push_back(line);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, vyx_common::log::Level::Debug);
  // The error's debug form, the module path and the position of the kill.
  EXPECT_THAT(refused[0].message,
              ::testing::MatchesRegex(R"(Os \{ code: 1, kind: PermissionDenied, )"
                                      R"(message: "Operation not permitted" \}, )"
                                      R"(vidra::common::hwcodec:[^ ]*check\.cpp:[0-9]+:[0-9]+)"));
  EXPECT_EQ(cap_.count("Check hwcodec config, status not ready yet, let's really wait"), 1u);
  EXPECT_EQ(cap_.count("Check hwcodec config, wait result: exit status: 0"), 1u);
}

TEST_F(HwcodecCheck, ChildSeesOnlyTheStandardDescriptors) {
  // A descriptor that would be inherited if the spawn did not close it.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const std::string report = home_.dir() + "/fds";
  ::setenv("FAKE_CHILD_FD_REPORT", report.c_str(), 1);
  configure(30, 50ms);
  hwcodec_check();
  ASSERT_TRUE(finished());
  EXPECT_EQ(vyx_test::read_file(report), "0\n1\n2\n");
  ::close(leaky);
}

TEST_F(HwcodecCheck, OneStartPerProcess) {
  configure(30, 50ms);
  hwcodec_check();
  hwcodec_check();  // while the first runs
  ASSERT_TRUE(finished());
  hwcodec_check();  // after it ended without a configuration
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(child_args(), "--check-hwcodec-config\n");
}

TEST_F(HwcodecCheck, ReadyConfigurationStartsNothing) {
  configure(30, 50ms);
  hwcodec_config_set("{}");
  hwcodec_check();
  EXPECT_FALSE(finished(1s));
  EXPECT_EQ(child_args(), "");
}

TEST_F(HwcodecCheck, MissingExecutableStartsNothingAndLogsNothing) {
  configure(30, 50ms, home_.dir() + "/removed-service");
  hwcodec_check();
  ASSERT_TRUE(finished());
  EXPECT_EQ(cap_.count_prefix("Check hwcodec config"), 0u);
}

// Only exactly "N" switches the check off; each value in a fresh process.
class HwcodecCheckOption : public HwcodecCheck, public ::testing::WithParamInterface<const char*> {};

TEST_P(HwcodecCheckOption, OnlyExactlyNSwitchesTheCheckOff) {
  const std::string value = GetParam();
  vyx_common::config2_set_option("enable-hwcodec", value);
  configure(30, 50ms);
  hwcodec_check();
  if (value == "N") {
    EXPECT_FALSE(finished(1s));
    EXPECT_EQ(child_args(), "");
  } else {
    ASSERT_TRUE(finished());
    EXPECT_EQ(child_args(), "--check-hwcodec-config\n");
  }
}
INSTANTIATE_TEST_SUITE_P(Values, HwcodecCheckOption, ::testing::Values("N", "n", "No", ""));

TEST(HwcodecCheckParts, ExecutableFromLinkText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/usr/libexec/service", "/usr/libexec/service"},
      {"/usr/libexec/service (deleted)", std::nullopt},
      {"/usr/libexec/", std::nullopt},
      {"/usr/libexec/..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(executable_from_link_text(link), want) << link;
}

TEST(HwcodecCheckParts, StatusTexts) {
  EXPECT_EQ(child_status_text(CLD_EXITED, 0), "exit status: 0");
  EXPECT_EQ(child_status_text(CLD_EXITED, 3), "exit status: 3");
  EXPECT_EQ(child_status_text(CLD_KILLED, SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(child_status_text(CLD_DUMPED, SIGSEGV), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace vidra
