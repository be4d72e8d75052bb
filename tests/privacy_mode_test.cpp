// The privacy-mode object and registry: who owns privacy mode, the refusals
// with their texts, when the native side is called, the implementation key
// from the options, and turning off and switching through the installed
// object. Also the production backend, which has nothing to black out or
// block with.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "privacy_mode/privacy_mode.hpp"
#include "standin/fake.hpp"
#include "vyx_test/privacy_native_snapshot.hpp"
#include "vyx_test/test_home.hpp"
#include "vyx_common/option_maps.hpp"

using namespace corvane::privacy_mode;
using corvane::ipc::messages::PrivacyModeState;
using corvane::test::native_snapshot;
using standin::fake::FakePlatform;

namespace {

// Drives the privacy-mode object on a fake platform and compares the returned text, the recorded
// owner and the platform calls in the fake's journal. The owner is a connection id, with 0 for
// nobody; turning on claims it and a successful turning off gives it back. Whether the native side
// is active is separate state, seen through native_snapshot, and the two can disagree after
// privacy mode shuts itself down. The registry tests go through the installed object instead, and
// the last two tests use the production backend without a fake.
constexpr const char* kOccupied = "Privacy occupied by another one.";
constexpr const char* kSomeoneElse = "Failed to turn off privacy mode that belongs to someone else.";
constexpr const char* kOnFailed = "Failed to turn on privacy mode";
constexpr const char* kOffFailed = "Failed to turn off privacy mode";

// Gives "ok" for any value, even a false one, so callers that care about the bool must look at it
// themselves.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message; }

class PrivacyObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display = fake.add_display("UUID-A");
    object = new_mac_privacy_mode(kMacPrivacyModeKey);
  }
  // Whether the native side did any platform work since the last look.
  bool platform_touched() {
    // Looking also empties the journal, so the next look covers only the calls made in between.
    bool touched = !fake.journal().empty();
    fake.clear_journal();
    return touched;
  }
  FakePlatform fake;
  standin::DisplayId display = 0;
  // Declared after the fake and so destroyed before it: releasing the object turns privacy mode
  // off, which needs the fake platform still in place.
  std::unique_ptr<PrivacyModeImpl> object;
};

TEST_F(PrivacyObjectTest, OwnershipTable) {
  struct Step {
    const char* label;
    std::function<std::string(PrivacyModeImpl&)> call;
    std::string result;
    int32_t owner_after;
    bool platform;
  };
  // Unlike error_of, this keeps true and false apart, because a check while nobody owns privacy
  // mode succeeds with false.
  auto on = [](int32_t c) {
    return [c](PrivacyModeImpl& o) {
      auto r = o.turn_on(c);
      return r ? (*r ? "true" : "false") : r.error().message;
    };
  };
  auto off = [](int32_t c) { return [c](PrivacyModeImpl& o) { return error_of(o.turn_off(c, PrivacyModeState::OffByPeer)); }; };
  auto check_on = [](int32_t c) {
    return [c](PrivacyModeImpl& o) {
      auto r = o.check_turn_on(c);
      return r ? (*r ? "true" : "false") : r.error().message;
    };
  };
  auto check_off = [](int32_t c) { return [c](PrivacyModeImpl& o) { return error_of(o.check_turn_off(c)); }; };
  // The rows run in order on one object, each starting from the owner the row before left behind.
  // After 5 takes it, 7 is refused and the owner stays 5; then 0 turns it off, the owner becomes 0
  // and 7 can take it. The last column shows that refusals and repeated requests by the owner
  // cause no platform work.
  const Step steps[] = {
      {"connection 0 while not owned", on(0), "true", 0, false},
      {"check by 7 while not owned", check_on(7), "false", 0, false},
      {"off while not owned calls the native side, which is off", off(7), "ok", 0, false},
      {"5 takes it", on(5), "true", 5, true},
      {"7 is refused", on(7), kOccupied, 5, false},
      {"5 again", on(5), "true", 5, false},
      {"connection 0 is not the owner", on(0), kOccupied, 5, false},
      {"check by 5", check_on(5), "true", 5, false},
      {"check by 7", check_on(7), kOccupied, 5, false},
      {"check off by 7", check_off(7), kSomeoneElse, 5, false},
      {"check off by 0", check_off(0), "ok", 5, false},
      {"7 cannot turn it off", off(7), kSomeoneElse, 5, false},
      {"0 turns it off for anyone", off(0), "ok", 0, true},
      {"7 takes it", on(7), "true", 7, true},
      {"the owner turns it off", off(7), "ok", 0, true},
  };
  // Drops whatever the setup put in the journal, so that the first row is judged on its own calls.
  platform_touched();
  for (auto& s : steps) {
    EXPECT_EQ(s.call(*object), s.result) << s.label;
    EXPECT_EQ(object->owner_conn_id(), s.owner_after) << s.label;
    EXPECT_EQ(platform_touched(), s.platform) << s.label;
  }
  EXPECT_TRUE(object->prepare());
  EXPECT_FALSE(object->turns_on_async());
  EXPECT_EQ(object->impl_key(), "privacy_mode_impl_macos");
}

TEST_F(PrivacyObjectTest, PlatformFailures) {
  fake.fail_taps(true);
  EXPECT_EQ(error_of(object->turn_on(5)), kOnFailed);
  // A failed attempt must not leave 5 as the owner, or other connections would be refused although
  // nothing is on.
  EXPECT_EQ(object->owner_conn_id(), 0);
  fake.fail_taps(false);

  ASSERT_TRUE(object->turn_on(5));
  fake.fail_gamma_write(display, 2);
  // The error is reported although the native side ends up off, so the owner is kept and can call
  // again; the second call then succeeds and resets it.
  EXPECT_EQ(error_of(object->turn_off(5, PrivacyModeState::OffSucceeded)), kOffFailed);
  EXPECT_EQ(object->owner_conn_id(), 5);  // the owner stays
  EXPECT_TRUE(object->turn_off(5, PrivacyModeState::OffSucceeded));  // the native side is off by now
  EXPECT_EQ(object->owner_conn_id(), 0);
}

TEST_F(PrivacyObjectTest, OwnerIsResetWhenPrivacyModeShutItselfDown) {
  ASSERT_TRUE(object->turn_on(5));
  fake.plug(std::nullopt);  // cannot be blacked out: a deferred shutdown
  // Runs the deferred shutdown; the state below can be checked only after it.
  fake.drain();
  ASSERT_FALSE(native_snapshot().privacy_active);
  EXPECT_EQ(object->owner_conn_id(), 5);  // not told
  // The display without UUID is still there, so turning on again fails.
  EXPECT_EQ(error_of(object->turn_on(5)), kOnFailed);
  EXPECT_EQ(object->owner_conn_id(), 0);
}

TEST_F(PrivacyObjectTest, OwnerTurningOnAgainAfterShutdownIsOnAgain) {
  ASSERT_TRUE(object->turn_on(5));
  auto bad = fake.plug(std::nullopt);
  fake.drain();
  fake.unplug(bad);
  // With the bad display gone, the same request succeeds. It must not be answered from the
  // recorded owner alone, so the lines below check that the native side is active and the display
  // black.
  EXPECT_TRUE(object->turn_on(5));
  EXPECT_TRUE(native_snapshot().privacy_active);
  EXPECT_TRUE(fake.is_black(display));
}

TEST_F(PrivacyObjectTest, ClearAndReleaseTurnItOff) {
  ASSERT_TRUE(object->turn_on(5));
  object->clear();
  EXPECT_EQ(object->owner_conn_id(), 0);
  EXPECT_FALSE(native_snapshot().privacy_active);
  ASSERT_TRUE(object->turn_on(6));
  // Destroying the object is enough to turn privacy mode off and give the display its profile
  // back, with no call to turn_off.
  object.reset();
  EXPECT_FALSE(native_snapshot().privacy_active);
  EXPECT_TRUE(fake.shows_profile(display));
}

TEST(PrivacyRegistry, ImplementationKeyFromOptionsFallsBack) {
  struct Case {
    const char* label;
    std::optional<std::string> option;
  };
  const Case cases[] = {{"unset", std::nullopt}, {"empty", ""}, {"unknown", "privacy_mode_impl_x11"},
                        {"other case", "Privacy_Mode_Impl_MacOS"}, {"the one", "privacy_mode_impl_macos"}};
  for (auto& c : cases) {
    // The choice is made once per process.
    if (::testing::Test::HasFailure()) break;
    // Each case gets a child process of its own, as a second case in the same process would see
    // the first one's choice.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      vyx_test::TestHome home;
      FakePlatform fake;
      // The unset case leaves the map alone, which differs from inserting an empty string.
      if (c.option) vyx_common::override_settings_map().insert("privacy-mode-impl-key", *c.option);
      // The child hands its verdict over as exit status 0 or 1. _exit ends it without running the
      // exit handlers it copied from the test program.
      _exit(installed_privacy_mode_impl_key() == "privacy_mode_impl_macos" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.label;
  }
}

TEST(PrivacyRegistry, TurnOffAndSwitchThroughTheInstalledObject) {
  vyx_test::TestHome home;
  FakePlatform fake;
  fake.add_display("UUID-A");
  EXPECT_EQ(ui_option("privacy-mode-impl-key"), "");
  with_current_privacy_mode_impl([](PrivacyModeImpl* impl) {
    ASSERT_TRUE(impl);
    ASSERT_TRUE(impl->turn_on(5));
  });
  // The installed key and an unregistered one change nothing.
  switch_privacy_mode_impl("privacy_mode_impl_macos");
  switch_privacy_mode_impl("privacy_mode_impl_unknown");
  EXPECT_TRUE(native_snapshot().privacy_active);
  // The owner is still 5, so neither switch replaced the object or turned it off.
  with_current_privacy_mode_impl([](PrivacyModeImpl* impl) { EXPECT_EQ(impl->owner_conn_id(), 5); });

  auto refused = turn_off_privacy_mode(7, PrivacyModeState::OffByPeer);
  // The result has two layers: the outer one is present even for a refusal, and the refusal itself
  // is the error inside.
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_of(*refused), kSomeoneElse);
  // Connection 0 may turn it off for any owner, here 5, where 7 was refused just before.
  auto done = turn_off_privacy_mode(0, PrivacyModeState::OffByPeer);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_FALSE(native_snapshot().privacy_active);
  // Turning off ends privacy mode but leaves the implementation installed.
  EXPECT_EQ(installed_privacy_mode_impl_key(), "privacy_mode_impl_macos");
}

// No fake here: the production backend of this platform.
TEST(PrivacyProductionBackend, TurningOnFailsWithTheTapLine) {
  // The test must run on the main thread.
  ASSERT_TRUE(standin::is_main_thread());
  auto object = new_mac_privacy_mode(kMacPrivacyModeKey);
  ::testing::internal::CaptureStderr();
  // Only this call runs under the capture, so the error output can be compared as a whole, down to
  // its line end.
  auto r = object->turn_on(3);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error_of(r), kOnFailed);
  EXPECT_EQ(object->owner_conn_id(), 0);
  EXPECT_EQ(err, "MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.\n");
  EXPECT_FALSE(native_snapshot().privacy_active);
  // The failed start left nothing on and nobody as owner, so turning off as connection 0 succeeds.
  EXPECT_TRUE(object->turn_off(0, PrivacyModeState::OffUnknown));
}

// The production backend answers with empty values instead of failing: no source, no event, no
// displays, no input source and no interval. Callers must therefore cope with an empty result from
// each of these.
TEST(PrivacyProductionBackend, NothingToSimulateWith) {
  EXPECT_FALSE(standin::events().create_source(standin::SourceStateId::HidSystem));
  EXPECT_FALSE(standin::events().create_keyboard_event(nullptr, 53, false));
  standin::events().post(standin::TapLocation::Hid, standin::Event{});  // dropped
  EXPECT_TRUE(standin::displays().online_displays().empty());
  EXPECT_FALSE(standin::input_sources().copy_current(standin::CurrentSource::Keyboard));
  EXPECT_FALSE(standin::appkit().double_click_interval());
}

}  // namespace
