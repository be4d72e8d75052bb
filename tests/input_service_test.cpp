// The release of held keys on the recording fake: the control-key table, the
// exit release with its queued releases and log lines, the timeout without
// force, and what each kind of recorded key releases.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/event_simulation/event_simulation.hpp"
#include "server/input_service/input_service.hpp"
#include "standin/fake.hpp"
#include "vyx_common/log.hpp"
#include "vyx_test/log_capture.hpp"

using namespace corvane::server::input_service;
using standin::fake::FakePlatform;
using tactyl::Key;
using tactyl::KeyKind;

namespace {

// Keeps only messages logged under the input service's own target, in the order captured, so lines
// from other code can't upset the exact comparisons in the tests.
std::vector<std::string> messages(const vyx_test::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& l : log.lines())
    if (l.target == "libcorvane::server::input_service") out.push_back(l.message);
  return out;
}

// The position in the list is the code, so the order matters: entry 0 is code 1. Alt stands at
// codes 1 and 45, so two codes may give the same key.
TEST(ControlKeyTable, CodesToKeys) {
  const std::vector<KeyKind> expected = {
      KeyKind::Alt, KeyKind::Backspace, KeyKind::CapsLock, KeyKind::Control, KeyKind::Delete, KeyKind::DownArrow,
      KeyKind::End, KeyKind::Escape, KeyKind::F1, KeyKind::F10, KeyKind::F11, KeyKind::F12, KeyKind::F2,
      KeyKind::F3, KeyKind::F4, KeyKind::F5, KeyKind::F6, KeyKind::F7, KeyKind::F8, KeyKind::F9, KeyKind::Home,
      KeyKind::LeftArrow, KeyKind::Meta, KeyKind::Option, KeyKind::PageDown, KeyKind::PageUp, KeyKind::Return,
      KeyKind::RightArrow, KeyKind::Shift, KeyKind::Space, KeyKind::Tab, KeyKind::UpArrow, KeyKind::Numpad0,
      KeyKind::Numpad1, KeyKind::Numpad2, KeyKind::Numpad3, KeyKind::Numpad4, KeyKind::Numpad5, KeyKind::Numpad6,
      KeyKind::Numpad7, KeyKind::Numpad8, KeyKind::Numpad9, KeyKind::Cancel, KeyKind::Clear, KeyKind::Alt,
      KeyKind::Pause, KeyKind::Kana, KeyKind::Hangul, KeyKind::Junja, KeyKind::Final, KeyKind::Hanja,
      KeyKind::Kanji, KeyKind::Convert, KeyKind::Select, KeyKind::Print, KeyKind::Execute, KeyKind::Snapshot,
      KeyKind::Insert, KeyKind::Help, KeyKind::Sleep, KeyKind::Separator, KeyKind::Scroll, KeyKind::NumLock,
      KeyKind::RWin, KeyKind::Apps, KeyKind::Multiply, KeyKind::Add, KeyKind::Subtract, KeyKind::Decimal,
      KeyKind::Divide, KeyKind::Equals, KeyKind::NumpadEnter, KeyKind::RightShift, KeyKind::RightControl,
      KeyKind::RightAlt,
  };
  // Checked first because the loop below reads up to expected[74]; a shorter list would be read
  // past its end.
  ASSERT_EQ(expected.size(), 75u);
  // Codes count from one: code 8 is compared with expected[7], Escape.
  for (size_t code = 1; code <= 75; ++code) EXPECT_EQ(control_key_for_code(code), Key::unit(expected[code - 1]));
  // Both neighbours of the valid range 1 to 75, and larger codes up to 9998, must give no key.
  for (uint64_t code : {0ull, 76ull, 100ull, 9998ull}) EXPECT_FALSE(control_key_for_code(code)) << code;
  // Keys the table never gives.
  for (KeyKind k : {KeyKind::Command, KeyKind::Super, KeyKind::Windows, KeyKind::VolumeUp, KeyKind::VolumeDown,
                    KeyKind::Mute})
    EXPECT_EQ(std::count(expected.begin(), expected.end(), k), 0) << tactyl::key_name(k);
}

TEST(HeldKeys, ExitReleaseRunsOnceAndReleasesOnTheQueue) {
  FakePlatform fake;
  vyx_test::LogCapture log;
  // Code 8 is Escape and 10096 is 'a', since 10096 - 9999 = 97. Codes 76 and 0 lie just outside
  // the control-key table. Only the first two keys end in a "Fixed" line.
  const HeldKey keys[] = {CodedKey{8}, CodedKey{10096}, CodedKey{76}, CodedKey{0}, NativeKey{4, 53}};
  for (auto& k : keys) record_key_state(k, true);

  fix_key_down_timeout_at_exit();
  fix_key_down_timeout_at_exit();
  EXPECT_EQ(messages(log), std::vector<std::string>{"fix_key_down_timeout_at_exit"});
  for (auto& k : keys) EXPECT_FALSE(is_key_recorded(k));  // removed before the releases run
  // The release is in two steps: the call empties the record and queues one task for each key,
  // even those that turn out to have no key. Nothing is posted until the queue runs.
  EXPECT_TRUE(fake.posted().empty());
  EXPECT_EQ(fake.pending(), 5u);

  fake.drain();
  auto lines = messages(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "fix_key_down_timeout_at_exit");
  std::vector<std::string> fixed(lines.begin() + 1, lines.end());
  // The order in which the held keys are released is not part of the contract, so the lines after
  // the exit line are sorted before comparing.
  std::sort(fixed.begin(), fixed.end());
  EXPECT_EQ(fixed, (std::vector<std::string>{"Fixed Escape timeout", "Fixed Layout('a') timeout"}));

  // Escape and 'a' through the keyboard object; the raw key goes to the
  // simulation layer, which has no target in the service.
  auto posted = fake.posted();
  std::vector<uint16_t> codes;
  for (auto& p : posted) {
    EXPECT_EQ(p.event.type, standin::EventType::KeyUp);
    EXPECT_EQ(p.location, standin::TapLocation::Hid);
    // The keyboard object marks its events with 100 in this field, while the simulation layer
    // leaves 0 there (see RawKeysGoThroughTheSimulationLayer), so the value tells which route an
    // event took.
    EXPECT_EQ(p.event.integer_field(standin::kFieldSourceUserData), 100);
    codes.push_back(p.event.keycode);
  }
  std::sort(codes.begin(), codes.end());
  // 0 is 'a' and 53 is Escape. The raw key also carries 53, so had it been posted, 53 would appear
  // twice.
  EXPECT_EQ(codes, (std::vector<uint16_t>{0, 53}));

  // A second exit release finds nothing to do.
  record_key_state(CodedKey{8}, true);
  fix_key_down_timeout_at_exit();
  // Still recorded: once the exit release has run, a later call leaves even newly pressed keys
  // alone.
  EXPECT_TRUE(is_key_recorded(CodedKey{8}));
}

TEST(HeldKeys, EmptyRecordLogsOnlyTheExitLine) {
  FakePlatform fake;
  vyx_test::LogCapture log;
  // The exit line is logged whether or not a key is held.
  fix_key_down_timeout_at_exit();
  EXPECT_EQ(fake.pending(), 0u);
  EXPECT_EQ(messages(log), std::vector<std::string>{"fix_key_down_timeout_at_exit"});
}

TEST(HeldKeys, WithoutForceOnlyKeysHeldSixMinutes) {
  FakePlatform fake;
  record_key_state(CodedKey{8}, true);
  fake.advance(1000);
  record_key_state(CodedKey{1}, true);
  // The clock now stands at 359999 ms: Escape was pressed at 0 and Alt at 1000.
  fake.advance(359999 - 1000);
  release_held_keys(false);  // Escape: 359999 ms
  EXPECT_TRUE(is_key_recorded(CodedKey{8}));
  fake.advance(1);
  release_held_keys(false);  // Escape: exactly 360000 ms; Alt 1000 ms short
  // The limit is inclusive: a key held for exactly 360000 ms is released.
  EXPECT_FALSE(is_key_recorded(CodedKey{8}));
  EXPECT_TRUE(is_key_recorded(CodedKey{1}));
  EXPECT_EQ(fake.pending(), 1u);
  // Pressing again refreshes the instant.
  fake.advance(5000);
  // At 365000 ms the first press of Alt, at 1000, would be 364000 ms old and over the limit. The
  // key survives only because the new press replaces the old instant.
  record_key_state(CodedKey{1}, true);
  release_held_keys(false);
  EXPECT_TRUE(is_key_recorded(CodedKey{1}));
  record_key_state(CodedKey{1}, false);
  EXPECT_FALSE(is_key_recorded(CodedKey{1}));
}

// Calls release_held_key directly, without the record or the queue, so the events are there with
// no drain.
TEST(HeldKeys, WhatEachKeyReleases) {
  struct Case {
    const char* label;
    HeldKey key;
    std::optional<uint16_t> keycode;  // of the posted key-up; nullopt: nothing posted
    const char* line;                 // nullptr: nothing logged
  };
  // Codes from the 9999 offset up are characters: 10064 - 9999 = 65, 'A'. A key that exists but
  // has no key code is still posted, as 0xFFFF; a code that maps to no key posts and logs nothing.
  const Case cases[] = {
      {"second code of Alt", CodedKey{45}, 58, "Fixed Alt timeout"},
      {"Alt", CodedKey{1}, 58, "Fixed Alt timeout"},
      {"no key code: still posted", CodedKey{43}, 0xFFFF, "Fixed Cancel timeout"},
      {"upper-case A has no key on a US layout", CodedKey{10064}, 0xFFFF, "Fixed Layout('A') timeout"},
      {"a surrogate becomes U+0000", CodedKey{9999 + 0xD800}, 0xFFFF, "Fixed Layout('\\0') timeout"},
      {"beyond Unicode becomes U+0000", CodedKey{9999 + 0x110000}, 0xFFFF, "Fixed Layout('\\0') timeout"},
      {"code 76 has no key", CodedKey{76}, std::nullopt, nullptr},
      {"code 0 has no key", CodedKey{0}, std::nullopt, nullptr},
  };
  for (auto& c : cases) {
    // A new fake and log for each case, so that no event or line carries over to the next.
    FakePlatform fake;
    vyx_test::LogCapture log;
    release_held_key(c.key);
    auto posted = fake.posted();
    if (c.keycode) {
      ASSERT_EQ(posted.size(), 1u) << c.label;
      EXPECT_EQ(posted[0].event.keycode, *c.keycode) << c.label;
      EXPECT_FALSE(posted[0].event.key_down) << c.label;
    } else {
      EXPECT_TRUE(posted.empty()) << c.label;
    }
    auto lines = messages(log);
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.label;
  }
}

TEST(HeldKeys, RawKeysGoThroughTheSimulationLayer) {
  FakePlatform fake;
  namespace sim = corvane::platform::event_simulation;
  // Gives the simulation layer the target it lacks in the service, so that a raw key's release
  // becomes visible.
  sim::set_simulation_target(standin::TapLocation::Hid,
                             standin::events().create_source(standin::SourceStateId::HidSystem));
  vyx_test::LogCapture log;
  release_held_key(NativeKey{4, 53});
  // Posts nothing: the single event expected below comes from the call before.
  release_held_key(NativeKey{0, 53});
  auto posted = fake.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].event.keycode, 53);
  EXPECT_EQ(posted[0].event.integer_field(standin::kFieldSourceUserData), 0);
  EXPECT_TRUE(messages(log).empty());
}

TEST(HeldKeys, NoEventSourceReleasesNothingButLogs) {
  FakePlatform fake;
  // Must come before the release, which is when the source is needed.
  fake.fail_sources(true);  // the keyboard object is made without a source
  vyx_test::LogCapture log;
  release_held_key(CodedKey{8});
  EXPECT_TRUE(fake.posted().empty());
  // The line is logged although no event was posted, so it is no proof of a release.
  EXPECT_EQ(messages(log), std::vector<std::string>{"Fixed Escape timeout"});
}

}  // namespace
