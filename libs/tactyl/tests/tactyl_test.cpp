// The keyboard simulation object on the recording fake: key codes of every
// key kind, characters through the layout fixture and the fixed table, the
// layout cache, the flags rule and mark of posted events, construction.
#include <gtest/gtest.h>

#include <utility>

#include "standin/fake.hpp"
#include "tactyl/tactyl.hpp"
#include "vyx_common/log.hpp"
#include "vyx_test/log_capture.hpp"

using namespace tactyl;
using standin::fake::FakePlatform;

namespace {

// Walks the expected table by position, casting each index to KeyKind, so the rows must follow the
// declaration order of the enum. Index 8 is Escape, for example, and must give 53. Inserting a
// kind in the middle shifts each later row.
TEST(TactylKeyCodes, EveryKindHasItsVirtualKeyCode) {
  FakePlatform fake;
  Tactyl t;
  // Indexed by kind; Layout and Raw are checked below.
  constexpr uint16_t N = kNoKeyCode;
  // The size is fixed at 80. Extra values do not compile, but omitted ones are silently filled
  // with 0, which is also the real code of the letter a, so count the entries when editing.
  const std::array<uint16_t, 80> expected = {
      58,  51,  57,  55,  59,  117, 125, 119, 53,                      // Alt .. Escape
      122, 109, 103, 111, 120, 99,  118, 96,  97, 98, 100, 101,        // F1 F10 F11 F12 F2 .. F9
      115, 123, 55,  58,  121, 116, 36,  124, 56, 49, 55,  48, 126, 55,  // Home .. Windows
      82,  83,  84,  85,  86,  87,  88,  89,  91, 92,                  // Numpad0 .. Numpad9
      N,   71,  N,   N,   N,   N,   N,   N,   N,  N,  N,   N,  N,  105,  // Cancel .. Snapshot
      N,   114, N,   N,   72,  73,  74,  N,   71, 54, N,               // Insert .. Apps
      67,  69,  78,  65,  75,  81,  76,  60,  62, 61,                  // Multiply .. RightAlt
  };
  // The kind's name is printed on failure, since the index alone would be hard to match to a row.
  for (size_t i = 0; i < expected.size(); ++i) {
    auto kind = static_cast<KeyKind>(i);
    EXPECT_EQ(keycode_for_key(t, Key::unit(kind)), expected[i]) << key_name(kind);
  }
  // A raw key bypasses the table: 53 comes back as 53, while 0xFFFF yields kNoKeyCode. The layout
  // character needs the fixture's layout to reach 12.
  EXPECT_EQ(keycode_for_key(t, Key::raw(53)), 53);
  EXPECT_EQ(keycode_for_key(t, Key::raw(0xFFFF)), kNoKeyCode);
  EXPECT_EQ(keycode_for_key(t, Key::layout(U'q')), 12);
}

// Each character is looked up the way a caller would do it, so the answer may come from either
// table. Compare '1', which gives 18 here, with the bare keyboard map tested below, where it gives
// 83.
TEST(TactylKeyCodes, CharactersThroughLayoutAndFixedTable) {
  FakePlatform fake;
  Tactyl t;
  const std::pair<char32_t, uint16_t> cases[] = {
      {U'1', 18},          // fixed table, although keypad 83 types it too
      {U'0', 29},          //
      {U'.', 47},          // fixed table, not the keypad's 65
      {U'=', 24},          // fixed table, not the keypad's 81
      {U'*', 67},          // only the keypad types it
      {U'+', 69},          //
      {U'a', 0},           //
      {U'\\', 42},         //
      {U' ', 49},          //
      {U'A', kNoKeyCode},  // typed only with Shift; not in the fixed table
      {U'\u00e9', kNoKeyCode},
  };
  // The cast prints the code point as a number; streaming a char32_t itself is deleted since
  // C++20.
  for (auto [c, code] : cases) EXPECT_EQ(keycode_for_key(t, Key::layout(c)), code) << uint32_t(c);
}

// Counts the log lines and the fake's translation calls to tell a fresh build from a cached
// answer; the returned codes alone could not show the difference.
TEST(TactylKeyCodes, LayoutMapBuiltOncePerIdentifier) {
  FakePlatform fake;
  vyx_test::LogCapture log;
  Tactyl t;
  keycode_for_char(t, U'a');
  keycode_for_char(t, U'b');
  keycode_for_char(t, U'1');  // the fixed table answers without the layout
  EXPECT_EQ(log.count("Create keyboard map for com.apple.keylayout.US"), 1u);
  // One build translates each code from 0 to 127 once. A second build for U'b' would have raised
  // the total to 256.
  EXPECT_EQ(fake.translation_count(), 128u);

  // The new source carries the same layout data under another identifier. A second map must still
  // be built, which shows that the cache is keyed by identifier and not by content.
  fake.set_current(standin::CurrentSource::Keyboard,
                   std::make_shared<standin::InputSource>(
                       standin::InputSource{"com.example.second", FakePlatform::us_ansi_layout()}));
  EXPECT_EQ(keycode_for_char(t, U'q'), 12);
  keycode_for_char(t, U'w');
  EXPECT_EQ(log.count("Create keyboard map for com.example.second"), 1u);
  // The first map stays cached after the switch, so returning to that layout needs no rebuild.
  EXPECT_EQ(t.layout_key_maps.size(), 2u);
}

// Calls the map builder directly, without the cache or the fixed table, so that keypad codes show
// through where a normal lookup would hide them.
TEST(TactylKeyCodes, KeyboardMapHighestCodeWinsWithTheLayoutsTranslation) {
  FakePlatform fake;
  // Code 52 is used because a dead key there changes no expected character, yet leaves a state of
  // 7 that the next translation must receive.
  fake.set_dead_key(52, 7);  // 52 types nothing on the fixture
  auto map = create_keyboard_map("com.apple.keylayout.US", *FakePlatform::us_ansi_layout());
  // Typed by a main key and by a keypad key: the keypad's higher code wins.
  const std::pair<char32_t, uint16_t> cases[] = {
      {U'.', 65}, {U'-', 78}, {U'/', 75}, {U'=', 81}, {U'0', 82}, {U'1', 83}, {U'9', 92}, {U'a', 0}, {U'*', 67},
  };
  for (auto [c, code] : cases) {
    // Must be a fatal check, because at() on the next line throws for a missing character.
    ASSERT_TRUE(map.contains(c)) << uint32_t(c);
    EXPECT_EQ(map.at(c), code) << uint32_t(c);
  }
  EXPECT_FALSE(map.contains(U'A'));
  // Every key code once, in order, with the dead-key state carried from one
  // to the next (it starts at 0).
  auto calls = fake.translations();
  // Fatal as well, since the loop below indexes the recorded calls up to 127.
  ASSERT_EQ(calls.size(), 128u);
  for (uint16_t code = 0; code < 128; ++code) {
    // Code 53 follows 52 and so sees the 7. Code 54 must see 0 again, because the state is carried
    // on from each translation and not kept from the dead key.
    const uint32_t dead = code == 53 ? 7 : 0;
    EXPECT_EQ(calls[code], (standin::fake::TranslationCall{code, standin::KeyAction::Display, 0,
                                                           fake.keyboard_type(), 0x80000000, dead, 4}))
        << code;
  }
}

// Tries the layout sources in their order of preference. Most rows ask for '*', which the fixed
// table cannot answer, so a result of 67 proves that layout data was really used.
TEST(TactylKeyCodes, LayoutSourceFallbacks) {
  using standin::CurrentSource;
  using standin::InputSource;
  struct Case {
    const char* label;
    std::map<CurrentSource, standin::InputSourceRef> sources;
    char32_t c;
    uint16_t expected;
    // Maps expected in the cache after the lookup; 0 means that no map was stored, even if a code
    // was found.
    size_t maps;
  };
  // Makes a source with the fixture's layout data and the given identifier, so a failing row can
  // be blamed on the identifier alone.
  auto us = [](std::optional<std::string> id) {
    return std::make_shared<InputSource>(InputSource{std::move(id), FakePlatform::us_ansi_layout()});
  };
  // Has a valid identifier but null layout data, which must send the lookup on to the next source.
  auto no_data = std::make_shared<InputSource>(InputSource{"com.example.nodata", nullptr});
  std::vector<Case> cases = {
      {"keyboard source without data falls to the layout source",
       {{CurrentSource::Keyboard, no_data}, {CurrentSource::KeyboardLayout, us("layout")}}, U'*', 67, 1},
      {"then to the ASCII-capable layout",
       {{CurrentSource::Keyboard, no_data}, {CurrentSource::AsciiCapableKeyboardLayout, us("ascii")}}, U'*', 67,
       1},
      {"no layout data at all: the fixed table", {{CurrentSource::Keyboard, no_data}}, U'a', 0, 0},
      {"no layout data at all: nothing for '*'", {{CurrentSource::Keyboard, no_data}}, U'*', kNoKeyCode, 0},
      {"identifier not valid UTF-8", {{CurrentSource::Keyboard, us(std::string("\xff\xfe"))}}, U'*', kNoKeyCode,
       0},
      {"identifier too long for the buffer", {{CurrentSource::Keyboard, us(std::string(255, 'x'))}}, U'*',
       kNoKeyCode, 0},
      {"longest identifier that fits", {{CurrentSource::Keyboard, us(std::string(254, 'x'))}}, U'*', 67, 1},
      {"no identifier", {{CurrentSource::Keyboard, us(std::nullopt)}}, U'q', 12, 0},
  };
  // The platform and the object are new for each case; a reused object would carry maps over and
  // spoil the count.
  for (auto& c : cases) {
    FakePlatform fake;
    fake.set_current(CurrentSource::Keyboard, nullptr);
    for (auto& [which, source] : c.sources) fake.set_current(which, source);
    Tactyl t;
    EXPECT_EQ(keycode_for_char(t, c.c), c.expected) << c.label;
    EXPECT_EQ(t.layout_key_maps.size(), c.maps) << c.label;
  }
}

// Posts one event per row and checks the flags it ends up with, together with the location, mark
// and key code that must hold whatever the flags rule decides.
TEST(TactylPostEvent, FlagsRuleAndOwnMark) {
  struct Case {
    const char* label;
    uint64_t modifier_flags;
    bool flags_disabled;
    uint16_t keycode;
    uint64_t expected_flags;
  };
  // Key 103 is F11, the exception in these rows. With no modifiers, key 53 has its flags
  // overwritten with 0, while 103 keeps 0x800100. Once 0x20000 is set, both kinds of key receive
  // it.
  const Case cases[] = {
      {"any key gets the object's flags", 0, false, 53, 0},
      {"F11 keeps its own while no modifier is set", 0, false, 103, 0x800100},
      {"F11 gets set modifiers", 0x20000, false, 103, 0x20000},
      {"other keys get set modifiers", 0x20000, false, 0, 0x20000},
      {"flags disabled: the event keeps its own", 0x20000, true, 0, 0x800100},
  };
  for (auto& c : cases) {
    FakePlatform fake;
    // Gives new events a nonzero flags value, so that an event left alone can be told from one
    // whose flags were replaced by 0.
    fake.set_keyboard_event_flags(0x800100);
    auto event = standin::events().create_keyboard_event(nullptr, c.keycode, false);
    post_event(c.modifier_flags, c.flags_disabled, std::move(event), c.keycode);
    auto posted = fake.posted();
    // Stops the test before posted[0] is read from an empty list.
    ASSERT_EQ(posted.size(), 1u) << c.label;
    EXPECT_EQ(posted[0].location, standin::TapLocation::Hid) << c.label;
    EXPECT_EQ(posted[0].event.flags, c.expected_flags) << c.label;
    // The mark is expected in the disabled row too: switching off the flags does not switch off
    // the marking.
    EXPECT_EQ(posted[0].event.integer_field(standin::kFieldSourceUserData), 100) << c.label;
    EXPECT_EQ(posted[0].event.keycode, c.keycode) << c.label;
  }
}

// Covers conversion from seconds to milliseconds, the 500 ms default and the initial click state.
// The log line is what separates a reported 0.5 s from the default, as both give 500.
TEST(TactylConstruction, DoubleClickIntervalAndSource) {
  struct Case {
    std::optional<double> seconds;
    uint32_t ms;
    const char* line;
  };
  // 1e10 seconds is 1e13 ms, beyond 32 bits, so the result is held at 4294967295. Zero, negative
  // and absent intervals give the default and log nothing.
  const Case cases[] = {
      {0.5, 500, "double click interval: 500ms"},
      {0.25, 250, "double click interval: 250ms"},
      {1e10, 4294967295u, "double click interval: 4294967295ms"},
      {0.0, 500, nullptr},
      {-1.0, 500, nullptr},
      {std::nullopt, 500, nullptr},
  };
  for (auto& c : cases) {
    FakePlatform fake;
    fake.set_double_click_interval(c.seconds);
    vyx_test::LogCapture log;
    Tactyl t;
    EXPECT_EQ(t.double_click_ms, c.ms);
    EXPECT_EQ(log.count_prefix("double click interval"), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(log.count(c.line), 1u);
    }
    // Fatal, because the next line dereferences the source.
    ASSERT_TRUE(t.source);
    EXPECT_EQ(t.source->state, standin::SourceStateId::CombinedSession);
    EXPECT_EQ(t.pointer_click_count, 1u);
    EXPECT_FALSE(t.pointer_last_click);
  }
  FakePlatform fake;
  // A failed source creation must not make construction fail; the object exists with an empty
  // source.
  fake.fail_sources(true);
  EXPECT_FALSE(Tactyl().source);
}

// The C++ literals double each backslash, so the expected text for the null character holds a
// single backslash and a 0. The apostrophe is escaped because it delimits the text, while the
// double quote is not.
TEST(TactylDebugText, NamesAndEscapes) {
  const std::pair<Key, const char*> cases[] = {
      {Key::unit(KeyKind::Escape), "Escape"},
      {Key::unit(KeyKind::RWin), "RWin"},
      {Key::layout(U'a'), "Layout('a')"},
      {Key::layout(U'\0'), "Layout('\\0')"},
      {Key::layout(U'\''), "Layout('\\'')"},
      {Key::layout(U'\\'), "Layout('\\\\')"},
      {Key::layout(U'"'), "Layout('\"')"},
      {Key::layout(U'\n'), "Layout('\\n')"},
      {Key::layout(U'\x01'), "Layout('\\u{1}')"},
      {Key::layout(U'\u00e9'), "Layout('\xc3\xa9')"},
      {Key::raw(53), "Raw(53)"},
  };
  for (auto& [key, text] : cases) EXPECT_EQ(fmt_key_debug(key), text);
}

}  // namespace
