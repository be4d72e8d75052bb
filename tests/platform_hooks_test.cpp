// The handler's process hooks with the real privacy-mode and held-key
// functions installed: Close releases held keys on the runtime before the
// process ends, and the privacy hooks reach the installed object.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "async_run.hpp"
#include "common/process_role.hpp"
#include "ipc/handler.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "server/input_service/input_service.hpp"
#include "server/platform_hooks.hpp"
#include "server/process_hooks.hpp"
#include "standin/asio_main_queue.hpp"
#include "standin/fake.hpp"
#include "vyx_common/log.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/privacy_native_snapshot.hpp"
#include "vyx_test/process_tools.hpp"
#include "vyx_test/test_home.hpp"

namespace corvane::server {

using vyx_common::UniqueFd;
using ipc::handle;
using ipc::IpcConnection;
using ipc::messages::PrivacyModeState;
namespace data = ipc::messages::data;

namespace {

// The test program runs with "--gtest..." arguments: neither a main nor a
// server process, so Close ends the process at once (here: records the exit).
TEST(PlatformHooks, CloseReleasesHeldKeysOnTheRuntimeBeforeTheExit) {
  vyx_test::TestHome home;
  vyx_test::LogCapture log;
  install_platform_hooks();
  std::vector<std::string> exits;
  process_hooks().exit_process = [&](int status) {
    exits.push_back(std::to_string(status) + " after " + std::to_string(log.count("Fixed Escape timeout")) +
                    " release");
  };
  input_service::record_key_state(input_service::CodedKey{8}, true);

  boost::asio::io_context ctx;
  standin::bind_main_queue(ctx);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto conn = IpcConnection::open(ctx.get_executor(), UniqueFd(sv[0]));
  ASSERT_TRUE(conn.has_value());
  test::run_sync(ctx, handle(data::Close{}, *conn));
  standin::unbind_main_queue();
  ::close(sv[1]);

  EXPECT_EQ(exits, std::vector<std::string>{"255 after 1 release"});
  EXPECT_EQ(log.count("fix_key_down_timeout_at_exit"), 1u);
  EXPECT_FALSE(input_service::is_key_recorded(input_service::CodedKey{8}));
}

// Close in a server process. The role comes from the command line, so the
// test runs its own program again with "--server" first and only itself
// selected; that run is the server process.
TEST(PlatformHooks, CloseInAServerProcessTurnsPrivacyModeOffForAnyOwner) {
  if (!common::is_server_process()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    auto child = test::Child::fork([&] {
      std::string program = "corvane_tests", role = "--server";
      char* argv[] = {program.data(), role.data(), filter.data(), nullptr};
      ::execv("/proc/self/exe", argv);
      return 127;
    });
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0) << "the run as a server process failed";
    return;
  }
  ASSERT_FALSE(common::is_main_process());
  vyx_test::TestHome home;
  standin::fake::FakePlatform fake;
  auto display = fake.add_display("UUID-A");
  install_platform_hooks();
  privacy_mode::with_current_privacy_mode_impl([](privacy_mode::PrivacyModeImpl* impl) {
    ASSERT_TRUE(impl);
    ASSERT_TRUE(impl->turn_on(5));
  });
  ASSERT_TRUE(test::native_snapshot().privacy_active);
  fake.clear_journal();

  std::vector<std::string> events;
  auto& hooks = process_hooks();
  hooks.fix_key_down_timeout_at_exit = [&, fix = hooks.fix_key_down_timeout_at_exit] {
    events.push_back("fix");
    fix();
  };
  hooks.turn_off_privacy_mode = [&, off = hooks.turn_off_privacy_mode](int32_t conn_id, PrivacyModeState state) {
    events.push_back("privacy off " + std::to_string(conn_id) + " " +
                     std::string(ipc::messages::privacy_mode_state_names[static_cast<size_t>(state)]));
    off(conn_id, state);
  };
  hooks.exit_process = [&](int status) { events.push_back("exit " + std::to_string(status)); };

  boost::asio::io_context ctx;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto conn = IpcConnection::open(ctx.get_executor(), UniqueFd(sv[0]));
  ASSERT_TRUE(conn.has_value());
  test::run_sync(ctx, handle(data::Close{}, *conn));
  ::close(sv[1]);

  // Held keys first, then privacy mode off for connection 0 (whoever owns
  // it), then the end at once: a server process is not a main process.
  EXPECT_EQ(events, (std::vector<std::string>{"fix", "privacy off 0 OffByPeer", "exit 255"}));
  privacy_mode::with_current_privacy_mode_impl(
      [](privacy_mode::PrivacyModeImpl* impl) { EXPECT_EQ(impl->owner_conn_id(), 0); });
  EXPECT_FALSE(test::native_snapshot().privacy_active);
  EXPECT_EQ(fake.journal(),
            (std::vector<std::string>{"remove_reconfiguration_callback", "disable_tap", "remove_from_main_run_loop",
                                      "release_run_loop_source", "release_tap", "set_transfer_table 1",
                                      "restore_color_sync_settings"}));
  EXPECT_TRUE(fake.shows_profile(display));
}

TEST(PlatformHooks, PrivacyHooksReachTheInstalledObject) {
  vyx_test::TestHome home;
  standin::fake::FakePlatform fake;
  fake.add_display("UUID-A");
  install_platform_hooks();
  privacy_mode::with_current_privacy_mode_impl([](privacy_mode::PrivacyModeImpl* impl) {
    ASSERT_TRUE(impl);
    ASSERT_TRUE(impl->turn_on(5));
  });
  // The installed key: nothing is rebuilt, so the owner stays.
  call_switch_privacy_mode_impl("privacy_mode_impl_macos");
  privacy_mode::with_current_privacy_mode_impl(
      [](privacy_mode::PrivacyModeImpl* impl) { EXPECT_EQ(impl->owner_conn_id(), 5); });
  EXPECT_TRUE(test::native_snapshot().privacy_active);

  call_turn_off_privacy_mode(0, PrivacyModeState::OffByPeer);
  EXPECT_FALSE(test::native_snapshot().privacy_active);
  EXPECT_TRUE(fake.shows_profile(1));
}

}  // namespace
}  // namespace corvane::server
