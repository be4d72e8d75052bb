// The codec check child, run for real with a small fake child program and
// short poll settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "test_home.hpp"
#include "vidra/common/hwcodec.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"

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
    for (const char* v : {"FAKE_CHILD_ARGS_REPORT", "FAKE_CHILD_FD_REPORT", "FAKE_CHILD_SLEEP_MS", "FAKE_CHILD_EXIT"})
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
  vyx_common::log::Capture cap_;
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
