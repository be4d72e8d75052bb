// The native side of privacy mode on the recording fake: blackout and input
// blocking with their platform calls in order, every failure path with its
// log lines, the tap's pass/drop rule, reconfigurations during privacy mode
// with the blackout monitor and the deferred shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "platform/privacy_native/privacy_native.hpp"
#include "standin/fake.hpp"
#include "vyx_test/privacy_native_snapshot.hpp"

using namespace corvane::platform::privacy_native;
using corvane::test::native_snapshot;
using standin::EventType;
using standin::fake::FakePlatform;
using standin::fake::GammaTable;
using Journal = std::vector<std::string>;

namespace {

// Expected journal entries for putting the tap in place and for taking it away, spliced into the
// longer sequences below. Removal starts by disabling the tap and releases the run-loop source
// before the tap itself.
const Journal kTapOn = {"create_tap", "create_run_loop_source", "add_to_main_run_loop", "enable_tap"};
const Journal kTapOff = {"disable_tap", "remove_from_main_run_loop", "release_run_loop_source", "release_tap"};

// The left side is copied, so the shared constants stay unchanged when an expected journal is
// built from them.
Journal operator+(Journal a, const Journal& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A table of the display's own that differs from its colour profile.
GammaTable own_table(uint32_t n) {
  // Only red is halved; that is enough to tell a table that was written back from a display reset
  // to its profile.
  auto t = standin::fake::linear_ramp(n);
  for (auto& v : t.red) v *= 0.5f;
  return t;
}

// GoogleTest builds a new fixture for each test, so every test begins with its own fake. Display
// ids count from 1 in the order of adding, and the expected log and journal texts rely on that.
class PrivacyNativeTest : public ::testing::Test {
 protected:
  // A null uuid makes a display that has none, and capacity 0 one without a gamma table, so no
  // table is written for it. The journal is cleared at the end because the set-up's own table
  // write would otherwise show up among the calls a test expects.
  standin::DisplayId display(const char* uuid, uint32_t capacity = 256) {
    auto id = fake.add_display(uuid ? std::optional<std::string>(uuid) : std::nullopt, capacity);
    if (capacity) {
      auto t = own_table(capacity);
      standin::displays().set_transfer_table(id, t.red, t.green, t.blue);
    }
    fake.clear_journal();
    return id;
  }
  // Rebuilds the expected table from the size now on the display, so it suits only displays whose
  // table came from own_table().
  bool shows_own(standin::DisplayId id) { return fake.gamma(id) == own_table(fake.gamma(id).red.size()); }

  FakePlatform fake;
};

TEST_F(PrivacyNativeTest, OnAndOffWithPlatformCallsInOrder) {
  auto a = display("UUID-A");
  auto b = display("UUID-B", 1024);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // The order is part of the contract: input is blocked first, then display changes are watched,
  // and only then do the displays go black, one table write each.
  EXPECT_EQ(fake.journal(), (kTapOn + Journal{"register_reconfiguration_callback", "set_transfer_table 1",
                                              "set_transfer_table 2"}));
  EXPECT_TRUE(fake.is_black(a));
  EXPECT_TRUE(fake.is_black(b));
  EXPECT_TRUE(fake.tap_installed());
  EXPECT_TRUE(fake.tap_enabled());
  auto request = fake.tap_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->location, standin::TapLocation::Hid);
  EXPECT_EQ(request->placement, standin::TapPlacement::HeadInsert);
  EXPECT_EQ(request->options, standin::TapOptions::Default);
  // One bit per event type: 0xFE sets bits 1 to 7, 0xC00 bits 10 and 11, 0x400000 bit 22 and
  // 0x0E000000 bits 25 to 27. That makes 13 bits, as many as the blocked types listed in
  // TapPassesOwnEventsAndDropsLocalInput.
  EXPECT_EQ(request->event_mask, 0x0E400CFEu);
  EXPECT_EQ(native_snapshot().saved_tables, 2u);

  fake.clear_journal();
  EXPECT_TRUE(MacSetPrivacyMode(true));  // already on: nothing touched
  EXPECT_TRUE(fake.journal().empty());

  ASSERT_TRUE(MacSetPrivacyMode(false));
  // The callback goes first, so the table writes that follow happen with no reconfiguration
  // callback registered. The saved tables are written back before the colour profiles are
  // restored.
  EXPECT_EQ(fake.journal(), (Journal{"remove_reconfiguration_callback"} + kTapOff +
                             Journal{"set_transfer_table 1", "set_transfer_table 2", "restore_color_sync_settings"}));
  // The display had a table of its own, yet ends on its profile: the closing ColorSync restore
  // overrides the table written back just before it.
  EXPECT_TRUE(fake.shows_profile(a));
  EXPECT_FALSE(fake.tap_installed());
  EXPECT_EQ(fake.reconfiguration_callback_count(), 0u);
  EXPECT_EQ(native_snapshot().saved_tables, 0u);

  fake.clear_journal();
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(fake.journal().empty());
  EXPECT_TRUE(fake.log_lines().empty());
}

// With no display there is no blackout that could fail, so turning on succeeds and the tap is
// still installed.
TEST_F(PrivacyNativeTest, NoDisplayStillBlocksInput) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(fake.tap_installed());
  EXPECT_TRUE(native_snapshot().privacy_active);
}

// Each case breaks one step of turning on and expects false, the exact log, and no tap, callback,
// saved table or active state left behind.
TEST_F(PrivacyNativeTest, TurnOnFailuresUndoEverything) {
  struct Case {
    const char* label;
    // Runs after displays 1 and 2 exist, so a display added here gets id 3, as the first case's
    // log says. The two write-failure cases differ in the last argument of fail_gamma_write: with
    // true the later restore of that display succeeds, without it the restore fails too and is
    // logged.
    std::function<void(FakePlatform&, standin::DisplayId a, standin::DisplayId b)> setup;
    std::vector<std::string> log;
    bool color_sync;  // the fallback restore ran
  };
  const Case cases[] = {
      {"a display without UUID",
       [](FakePlatform& f, auto, auto) { f.add_display(std::nullopt); },
       {"MacSetPrivacyMode: Failed to get UUID for display 3, privacy mode requires all displays"},
       false},
      {"one of two blackouts fails",
       [](FakePlatform& f, auto, auto b) { f.fail_gamma_write(b, -7, true); },
       {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: UUID-B, error: -7)",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"},
       false},
      {"a blackout fails and the display's table cannot be restored either",
       [](FakePlatform& f, auto, auto b) { f.fail_gamma_write(b, -7); },
       {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: UUID-B, error: -7)",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)",
        "Failed to restore gamma for display (ID: 2, UUID: UUID-B, error: -7)",
        "Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as "
        "fallback"},
       true},
      {"the tap cannot be made",
       [](FakePlatform& f, auto, auto) { f.fail_taps(true); },
       {"MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."},
       false},
      {"the tap is made but its run-loop source is refused",
       [](FakePlatform& f, auto, auto) { f.fail_run_loop_sources(true); },
       {"MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."},
       false},
      {"the reconfiguration callback is refused",
       [](FakePlatform& f, auto, auto) { f.fail_reconfiguration_registration(1001); },
       {"MacSetPrivacyMode: Failed to register display reconfiguration callback (error: 1001)"},
       false},
  };
  for (auto& c : cases) {
    // This fake hides the fixture's one, so each case has fresh displays and none of the failures
    // set by the case before.
    FakePlatform fake;
    auto a = fake.add_display("UUID-A");
    auto b = fake.add_display("UUID-B");
    // Only the first display gets a table of its own; it is the one checked for having been put
    // back.
    auto t = own_table(256);
    standin::displays().set_transfer_table(a, t.red, t.green, t.blue);
    c.setup(fake, a, b);
    fake.clear_journal();
    EXPECT_FALSE(MacSetPrivacyMode(true)) << c.label;
    EXPECT_EQ(fake.log_lines(), c.log) << c.label;
    EXPECT_FALSE(fake.tap_exists()) << c.label;  // released, if it was made
    EXPECT_EQ(fake.reconfiguration_callback_count(), 0u) << c.label;
    auto journal = fake.journal();
    // Undoing a failed turn-on restores display by display and resets the colour profiles only if
    // one of those writes fails. A normal turn-off differs: it ends with the reset even when every
    // write succeeded.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "restore_color_sync_settings"), c.color_sync ? 1 : 0)
        << c.label;
    // The display that was blacked out has its own table back (or its profile).
    EXPECT_TRUE(c.color_sync ? fake.shows_profile(a) : fake.gamma(a) == t) << c.label;
    auto s = native_snapshot();
    EXPECT_FALSE(s.privacy_active) << c.label;
    EXPECT_EQ(s.saved_tables, 0u) << c.label;
  }
}

// A display with no table capacity, or whose table cannot be read, is logged and left lit, but
// does not stop privacy mode. A missing UUID or a failed table write does stop it, as the failure
// cases above show.
TEST_F(PrivacyNativeTest, DisplaysLeftLitStillTurnOn) {
  auto a = display("UUID-A");
  auto zero = display("UUID-Z", 0);
  auto unreadable = display("UUID-R");
  // A table that cannot be read cannot be saved for later, so the display is not blacked out at
  // all.
  fake.fail_gamma_read(unreadable, true);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_EQ(fake.log_lines(), (std::vector<std::string>{
                                  "MacSetPrivacyMode: Display 2 (UUID: UUID-Z) has zero gamma table capacity, not "
                                  "supported",
                                  "MacSetPrivacyMode: Failed to get gamma table for display 3 (UUID: UUID-R)",
                              }));
  EXPECT_TRUE(fake.is_black(a));
  EXPECT_TRUE(shows_own(unreadable));
  EXPECT_TRUE(fake.gamma(zero).red.empty());
  // Only the display that was really blacked out has a saved table; the two left lit add no entry.
  EXPECT_EQ(native_snapshot().saved_tables, 1u);
}

// The single display is skipped, so no blackout is attempted, and none attempted counts as success
// rather than as a failure of all.
TEST_F(PrivacyNativeTest, NothingAttemptedStillTurnsOn) {
  auto only = display("UUID-R");
  fake.fail_gamma_read(only, true);
  EXPECT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(shows_own(only));
}

TEST_F(PrivacyNativeTest, OffRestoresByUuidAndSkipsDisplaysGone) {
  auto a = display("UUID-A");
  auto b = display("UUID-B");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // Saved tables are found again by UUID, not by id: the table saved from display 1 must be
  // written to display 7, which now carries UUID-A.
  fake.renumber(a, 7);
  fake.unplug(b);
  fake.clear_journal();
  // Unplugging during privacy mode writes log lines of its own, so they are dropped to leave just
  // those of the turn-off.
  fake.clear_log();
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(fake.journal(), (Journal{"remove_reconfiguration_callback"} + kTapOff +
                             Journal{"set_transfer_table 7", "restore_color_sync_settings"}));
  // A display that has gone is noted in the log but is no failure; the call still returns true.
  EXPECT_EQ(fake.log_lines(),
            std::vector<std::string>{"Display with UUID UUID-B no longer online, skipping gamma restore"});
}

TEST_F(PrivacyNativeTest, FailedRestoreOnTurnOffIsReported) {
  auto a = display("UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.fail_gamma_write(a, 9);
  // The result reports the failed restore, but privacy mode ends all the same. That is why the
  // second call below returns true: it finds nothing left to turn off.
  EXPECT_FALSE(MacSetPrivacyMode(false));
  EXPECT_EQ(fake.log_lines(),
            std::vector<std::string>{"Failed to restore gamma for display (ID: 1, UUID: UUID-A, error: 9)"});
  EXPECT_FALSE(native_snapshot().privacy_active);
  EXPECT_TRUE(MacSetPrivacyMode(false));
}

// 127 characters come back whole while 128 give an empty string, as with a 128-byte buffer whose
// last byte holds the terminator. An unknown display gives the same empty string, so a caller
// cannot tell the cases apart.
TEST_F(PrivacyNativeTest, UuidTextMustFitItsBuffer) {
  auto fits = fake.add_display(std::string(127, 'u'));
  auto too_long = fake.add_display(std::string(128, 'u'));
  EXPECT_EQ(GetDisplayUUIDString(fits), std::string(127, 'u'));
  EXPECT_EQ(GetDisplayUUIDString(too_long), "");
  EXPECT_EQ(GetDisplayUUIDString(99), "");
}

// feed() returns true when the event gets through. A selected event is dropped only if its source
// state is 1 and its user data is not 100; either a different state or the mark 100 lets it pass.
TEST_F(PrivacyNativeTest, TapPassesOwnEventsAndDropsLocalInput) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  auto event = [](EventType type, int64_t state, int64_t user_data) {
    standin::Event e;
    e.type = type;
    e.set_integer_field(standin::kFieldSourceStateId, state);
    // Zero leaves the field unset, so those events carry no mark at all, unlike the wrong mark 99
    // tried below.
    if (user_data) e.set_integer_field(standin::kFieldSourceUserData, user_data);
    return e;
  };
  const EventType blocked[] = {EventType::LeftMouseDown,  EventType::LeftMouseUp,      EventType::RightMouseDown,
                               EventType::RightMouseUp,   EventType::MouseMoved,       EventType::LeftMouseDragged,
                               EventType::RightMouseDragged, EventType::KeyDown,       EventType::KeyUp,
                               EventType::ScrollWheel,    EventType::OtherMouseDown,   EventType::OtherMouseUp,
                               EventType::OtherMouseDragged};
  for (auto type : blocked) {
    auto t = static_cast<uint32_t>(type);
    EXPECT_FALSE(fake.feed(event(type, 1, 0))) << "local input of type " << t;
    EXPECT_TRUE(fake.feed(event(type, 1, 100))) << "our own event of type " << t;
    EXPECT_TRUE(fake.feed(event(type, 0, 0))) << "another source state, type " << t;
    EXPECT_FALSE(fake.feed(event(type, 1, 99))) << "another mark is not ours, type " << t;
  }
  // State 1 without a mark would drop a selected type; these pass because the tap's event mask
  // leaves them out.
  for (auto type : {EventType::FlagsChanged, EventType::Null, EventType::TabletPointer, EventType::TabletProximity})
    EXPECT_TRUE(fake.feed(event(type, 1, 0))) << "unselected type " << static_cast<uint32_t>(type);
}

// The system can switch a tap off and tells its callback so with a special event type. Without
// re-enabling it, local input would get through for the rest of privacy mode.
TEST_F(PrivacyNativeTest, DisabledTapIsReenabled) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.disable_tap(EventType::TapDisabledByTimeout);
  EXPECT_TRUE(fake.tap_enabled());
  fake.disable_tap(EventType::TapDisabledByUserInput);
  EXPECT_TRUE(fake.tap_enabled());
  EXPECT_EQ(fake.log_lines(), (std::vector<std::string>{"EventTap was disabled by timeout, re-enabling",
                                                        "EventTap was disabled by user input, re-enabling"}));
}

TEST_F(PrivacyNativeTest, PluggedDisplayIsBlackedOutAndMonitored) {
  auto a = display("UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  uint64_t start = fake.now();
  auto c = fake.plug("UUID-C");
  EXPECT_TRUE(fake.is_black(c));
  // The new display's table is saved before it goes black, so turning off can write it back like
  // the others.
  EXPECT_EQ(native_snapshot().saved_tables, 2u);
  EXPECT_EQ(fake.log_lines(), (std::vector<std::string>{"Display 2 added during privacy mode, applying blackout",
                                                        "Starting blackout monitor: after new display added"}));
  fake.clear_log();

  // The system puts a table back within the window: the next tick zeroes it.
  fake.advance(1000);
  fake.system_restores_gamma(a);
  // The clock stands at start + 1000, where a tick has just run; the next one, at start + 1200,
  // finds the display lit.
  fake.advance(200);
  EXPECT_TRUE(fake.is_black(a));
  EXPECT_EQ(fake.log_count("Gamma was restored by system, reapplying blackout"), 1u);

  // 25 ticks, 200 ms apart; the last one, at the deadline, ends the window.
  fake.advance(start + 5000 - 200 - fake.now());
  EXPECT_TRUE(native_snapshot().monitor_running);
  fake.advance(200);
  EXPECT_FALSE(native_snapshot().monitor_running);
  EXPECT_EQ(fake.log_count("Blackout monitoring period ended"), 1u);
  EXPECT_EQ(fake.pending(), 0u);

  // After the window nothing watches.
  fake.system_restores_gamma(a);
  fake.advance(1000);
  EXPECT_TRUE(fake.shows_profile(a));

  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(fake.shows_profile(c));
}

TEST_F(PrivacyNativeTest, ChangesExtendTheWindowAndReblackEveryDisplay) {
  auto a = display("UUID-A");
  auto lit = display("UUID-L");
  fake.fail_gamma_read(lit, true);  // cannot be saved: left lit
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // Reading must work again, or the monitor could not see that this display is not black.
  fake.fail_gamma_read(lit, false);
  uint64_t start = fake.now();
  fake.change_mode(a);
  fake.advance(3000);
  // The id need not belong to a known display. Coming at start + 3000, the removal moves the
  // deadline from start + 5000 to start + 8000.
  fake.unplug(99);  // any removal moves the window's start
  EXPECT_EQ(fake.log_count("Display 1 mode changed during privacy mode, reapplying blackout"), 1u);
  EXPECT_EQ(fake.log_count("Starting blackout monitor: after display mode change"), 1u);
  EXPECT_EQ(fake.log_count("Display 99 removed during privacy mode"), 1u);
  EXPECT_EQ(fake.log_count("Starting blackout monitor: after display removal"), 1u);
  // The display left lit counts as put back: everything is zeroed.
  EXPECT_TRUE(fake.is_black(lit));
  fake.advance(start + 3000 + 5000 - fake.now());
  // Exactly one end is logged although two changes each announced a start, so the second change
  // joined the running monitor.
  EXPECT_EQ(fake.log_count("Blackout monitoring period ended"), 1u);
  EXPECT_EQ(fake.pending(), 0u);
  // Turning off brings it back only through the colour profile.
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(fake.shows_profile(lit));
}

TEST_F(PrivacyNativeTest, MonitorTicksEvery200msUntil5000msAfterTheLatestChange) {
  auto a = display("UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // Turning on schedules no tick by itself; the monitor begins with the first display change.
  EXPECT_TRUE(fake.delayed().empty());
  uint64_t start = fake.now();
  fake.change_mode(a);
  fake.advance(1000);
  fake.change_mode(a);  // while the monitor runs: only its window moves
  // Now at start + 5999, past the first deadline of start + 5000 but 1 ms short of the moved one.
  fake.advance(5000 - 1);
  EXPECT_TRUE(native_snapshot().monitor_running);
  EXPECT_EQ(fake.log_count("Blackout monitoring period ended"), 0u);
  fake.advance(1);
  EXPECT_EQ(fake.log_count("Blackout monitoring period ended"), 1u);
  EXPECT_FALSE(native_snapshot().monitor_running);
  // One chain: the first tick 200 ms after the first change, then one every
  // 200 ms; the tick at the moved deadline (start + 6000) schedules none.
  std::vector<standin::fake::DelayedTask> chain;
  // Each entry holds the time of scheduling and the delay. They run from start to start + 5800, 30
  // in all; a second chain begun by the second change would add entries of its own.
  for (uint64_t at = start; at < start + 6000; at += 200) chain.push_back({at, 200});
  EXPECT_EQ(fake.delayed(), chain);
  EXPECT_EQ(fake.pending(), 0u);
}

TEST_F(PrivacyNativeTest, MonitorReblacksEveryOnlineDisplay) {
  auto a = display("UUID-A");
  auto b = display("UUID-B");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // The mode change is there to start the monitor. Both tables are put back after it, so it is the
  // tick and not the callback that has to notice.
  fake.change_mode(b);
  fake.system_restores_gamma(a);
  fake.system_restores_gamma(b);
  fake.advance(200);  // one tick: the first lit display found starts the blackout of all
  EXPECT_EQ(fake.log_count("Gamma was restored by system, reapplying blackout"), 1u);
  EXPECT_TRUE(fake.is_black(a));
  EXPECT_TRUE(fake.is_black(b));
}

// Turning privacy mode off does not take back a tick already scheduled, so the tick has to find
// out for itself that its period is over.
TEST_F(PrivacyNativeTest, TickOfAnEarlierPeriodIsIgnored) {
  auto a = display("UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.change_mode(a);  // tick due at +200
  ASSERT_TRUE(MacSetPrivacyMode(false));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.advance(100);
  uint64_t start = fake.now();
  fake.change_mode(a);  // a new period
  fake.advance(start + 5000 - fake.now() - 1);
  EXPECT_TRUE(native_snapshot().monitor_running);
  EXPECT_EQ(fake.log_count("Blackout monitoring period ended"), 0u);
  fake.advance(1000);
  EXPECT_EQ(fake.log_count("Blackout monitoring period ended"), 1u);
  EXPECT_EQ(fake.pending(), 0u);
  // The leftover tick (due at +200) scheduled nothing: one chain from +100.
  std::vector<standin::fake::DelayedTask> delayed{{start - 100, 200}};
  // The new period gives 25 entries, start to start + 4800, after the one from the first change.
  // Had the leftover tick been obeyed, it would have added another at start + 100.
  for (uint64_t at = start; at < start + 5000; at += 200) delayed.push_back({at, 200});
  EXPECT_EQ(fake.delayed(), delayed);
}

// A new display that cannot be blacked out would stay readable, so privacy mode is given up. The
// callback only requests this; the shutdown itself runs later from the main queue.
TEST_F(PrivacyNativeTest, UnmendablePlugEndsPrivacyModeOnce) {
  struct Case {
    const char* label;
    std::function<standin::DisplayId(FakePlatform&)> plug;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no UUID", [](FakePlatform& f) { return f.plug(std::nullopt); },
       {"Display 2 added during privacy mode, applying blackout",
        "Failed to get UUID for newly added display 2, exiting privacy mode",
        "Privacy mode shutdown requested: Failed to get UUID for newly added display"}},
      {"zero capacity", [](FakePlatform& f) { return f.plug("UUID-Z", 0); },
       {"Display 2 added during privacy mode, applying blackout",
        "DisplayReconfigurationCallback: Display 2 (UUID: UUID-Z) has zero gamma table capacity, exiting privacy "
        "mode",
        "Privacy mode shutdown requested: Newly added display has zero gamma table capacity"}},
  };
  for (auto& c : cases) {
    FakePlatform fake;
    fake.add_display("UUID-A");
    ASSERT_TRUE(MacSetPrivacyMode(true)) << c.label;
    c.plug(fake);
    fake.plug(std::nullopt);  // a second failure before the shutdown runs
    auto log = fake.log_lines();
    ASSERT_GE(log.size(), c.log.size()) << c.label;
    // Only the beginning is compared, because the second plug adds log lines of its own after
    // those of the case.
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + c.log.size()), c.log) << c.label;
    size_t requests = 0;
    for (auto& l : log) requests += l.starts_with("Privacy mode shutdown requested: ");
    EXPECT_EQ(requests, 1u) << c.label;
    EXPECT_TRUE(native_snapshot().privacy_active) << c.label;  // never ended from inside the callback
    fake.clear_log();
    // One task for two failures: while a request is pending, a further failure queues nothing.
    EXPECT_EQ(fake.drain(), 1u) << c.label;
    EXPECT_EQ(fake.log_lines(), std::vector<std::string>{"Executing deferred privacy mode shutdown"}) << c.label;
    auto s = native_snapshot();
    EXPECT_FALSE(s.privacy_active) << c.label;
    EXPECT_FALSE(s.shutdown_requested) << c.label;
    EXPECT_FALSE(fake.tap_installed()) << c.label;
    EXPECT_TRUE(fake.shows_profile(1)) << c.label;
  }
}

TEST_F(PrivacyNativeTest, UnreadableOrUnwritablePlugRequestsShutdown) {
  display("UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // A display whose table cannot be read arrives: added without notification
  // first so the fake can switch its read off, then announced.
  auto r = fake.add_display("UUID-R");
  fake.fail_gamma_read(r, true);
  // The callback is called by hand because plug() would announce the display at once, while its
  // table could still be read.
  DisplayReconfigurationCallback(r, standin::kAddFlag, nullptr);
  EXPECT_EQ(fake.log_lines(),
            (std::vector<std::string>{
                "Display 2 added during privacy mode, applying blackout",
                "DisplayReconfigurationCallback: Failed to get gamma table for display 2 (UUID: UUID-R), exiting "
                "privacy mode",
                "Privacy mode shutdown requested: Failed to get gamma table for newly added display"}));
  fake.clear_log();
  auto w = fake.add_display("UUID-W");
  fake.fail_gamma_write(w, -4);
  DisplayReconfigurationCallback(w, standin::kAddFlag, nullptr);
  // No request line this time: the shutdown asked for by display 2 is still pending.
  EXPECT_EQ(fake.log_lines(),
            (std::vector<std::string>{
                "Display 3 added during privacy mode, applying blackout",
                "ApplyBlackoutToDisplay: Failed to set gamma for display 3 (error -4)",
                "DisplayReconfigurationCallback: Failed to blackout display 3 (UUID: UUID-W), exiting privacy mode"}));
  // These belong to UUID-A and UUID-W. The table of UUID-W was saved before its blackout write
  // failed, whereas UUID-R could never be read.
  EXPECT_EQ(native_snapshot().saved_tables, 2u);
  EXPECT_EQ(fake.drain(), 1u);
  EXPECT_FALSE(native_snapshot().privacy_active);
}

TEST_F(PrivacyNativeTest, QueuedShutdownAfterTurnOffDoesNothing) {
  display("UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  auto bad = fake.plug(std::nullopt);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  // A display without UUID would make the next turn-on fail, so it has to go first.
  fake.unplug(bad);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.clear_log();
  // The shutdown queued in the first session runs in the second. Turning off withdrew the request,
  // so the task must neither end the new session nor log anything.
  fake.drain();
  EXPECT_TRUE(fake.log_lines().empty());
  EXPECT_TRUE(native_snapshot().privacy_active);
  EXPECT_FALSE(native_snapshot().shutdown_requested);
}

// The system reports a reconfiguration both before and after it happens. The call carrying the
// begin flag is ignored even with the add flag set, as are flags the callback does not handle.
TEST_F(PrivacyNativeTest, NotificationsOutsidePrivacyModeAndBeginFlagsAreIgnored) {
  auto a = display("UUID-A");
  DisplayReconfigurationCallback(a, standin::kAddFlag, nullptr);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  DisplayReconfigurationCallback(a, standin::kAddFlag | standin::kBeginConfiguration, nullptr);
  DisplayReconfigurationCallback(a, 0x4, nullptr);
  EXPECT_TRUE(fake.log_lines().empty());
  EXPECT_EQ(fake.pending(), 0u);
}

TEST_F(PrivacyNativeTest, CallsFromAnotherThreadRunOnTheMainThread) {
  display("UUID-A");
  std::atomic<bool> done{false};
  bool on = false, off = false;
  // The worker's calls are carried out on the main thread, so the main thread has to keep draining
  // its queue until done is set. Joining straight away would deadlock, each thread waiting for the
  // other.
  std::thread worker([&] {
    on = MacSetPrivacyMode(true);
    fake.plug("UUID-B");  // its notification runs on the main thread too
    off = MacSetPrivacyMode(false);
    done = true;
  });
  while (!done) fake.drain();
  worker.join();
  EXPECT_TRUE(on);
  EXPECT_TRUE(off);
  EXPECT_EQ(fake.log_count("Display 2 added during privacy mode, applying blackout"), 1u);
}

}  // namespace
