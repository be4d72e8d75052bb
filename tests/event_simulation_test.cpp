// The raw input-simulation layer on the recording fake: the named-key code
// table, the key-up flag masks, what each event becomes, and its failures.
#include <gtest/gtest.h>

#include <set>

#include "platform/event_simulation/event_simulation.hpp"
#include "standin/fake.hpp"

using namespace corvane::platform::event_simulation;
using standin::EventType;
using standin::fake::FakePlatform;

namespace {

// Compares each position of the named-key enum with the table, so inserting or reordering an
// enumerator shifts what follows and fails here.
TEST(SimulatedKeyCodes, NamedKeyTable) {
  // Marks a key that has no code. It cannot be 0, because 0x00 is a real entry in the table.
  constexpr int N = -1;
  // Position by position.
  const std::array<int, kNamedKeyCount> expected = {
      0x3A, 0x3D, 0x33, 0x39, 0x3B, 0x3E, 0x75, 0x7D, 0x77, 0x35,
      0x7A, 0x6D, 0x67, 0x6F, 0x69, 0x6B, 0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A, N, N, N, N,
      0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65,
      0x73, 0x7B, 0x37, 0x36, 0x79, 0x74, 0x24, 0x7C, 0x38, 0x3C, 0x31, 0x30, 0x7E,
      N, N, N, 0x47,
      0x32, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19, 0x1D, 0x1B, 0x18,
      0x0C, 0x0D, 0x0E, 0x0F, 0x11, 0x10, 0x20, 0x22, 0x1F, 0x23, 0x21, 0x1E,
      0x00, 0x01, 0x02, 0x03, 0x05, 0x04, 0x26, 0x28, 0x25, 0x29, 0x27, 0x2A,
      0x0A, 0x5E, 0x5D, N,
      0x06, 0x07, 0x08, 0x09, 0x0B, 0x2D, 0x2E, 0x2B, 0x2F, 0x2C,
      0x72, 0x4C, 0x4E, 0x45, 0x43, 0x4B, 0x41, 0x51, 0x5F,
      0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C,
      0x48, 0x49, 0x4A, 0x68, 0x66, N, N, N, 0x3F, 0x6E,
      N, N, N, N, N, N, N, N, N, N, N, N, N, N,
  };
  std::set<uint16_t> codes;
  size_t without = 0;
  for (size_t i = 0; i < kNamedKeyCount; ++i) {
    auto code = key_to_keycode(SimulatedKey{static_cast<NamedKey>(i)});
    if (expected[i] == N) {
      EXPECT_FALSE(code) << "position " << i;
      ++without;
    } else {
      ASSERT_TRUE(code) << "position " << i;
      EXPECT_EQ(*code, expected[i]) << "position " << i;
      codes.insert(*code);
    }
  }
  // The set drops repeats, so 120 entries prove that no two named keys share a code. With the 25
  // keys that have none, this accounts for 145 positions.
  EXPECT_EQ(codes.size(), 120u);  // each a different code
  EXPECT_EQ(without, 25u);
  // An unknown key keeps its low 16 bits: 0x12345 becomes 0x2345.
  EXPECT_EQ(key_to_keycode(SimulatedKey{UnknownKey{0x12345}}), 0x2345);
  // The lookup gives a raw key no code, although KeyEvents below shows that releasing this same
  // key posts code 53.
  EXPECT_FALSE(key_to_keycode(SimulatedKey{RawKey{4, 53}}));
}

TEST(SimulatedKeyUp, FlagMasks) {
  // Has more bits set than any of the masks, so a masked result equals the mask itself and an
  // untouched one stays at this value.
  constexpr uint64_t all = 0xFFFFFFFFFFull;
  std::set<uint16_t> fn = {64, 71, 79, 80, 96, 97, 98, 99, 100, 101, 103, 105, 106, 107, 109, 111, 113,
                           115, 116, 117, 118, 119, 120, 121, 122, 129, 130, 131, 144, 145};
  for (uint16_t code = 0; code < 256; ++code) {
    standin::Event e;
    e.flags = all;
    clear_flags_on_key_up(e, code);
    // Compared with the 0xFF0100 used in the fixture, the first mask drops 0x800000, the one for
    // code 114 drops 0x400000 as well, and the one for 123 to 126 drops 0x800000 and 0x200000.
    // Other codes keep their flags.
    uint64_t expected = fn.contains(code) ? 0x7F0100 : code == 114 ? 0x3F0100
                        : (code >= 123 && code <= 126)           ? 0x5F0100
                                                                 : all;
    EXPECT_EQ(e.flags, expected) << "key code " << code;
  }
}

class SimulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These flags include the bits that the key-up masks clear, so a test can tell a masked event
    // from an untouched one.
    fake.set_keyboard_event_flags(0xFF0100);
    source = standin::events().create_source(standin::SourceStateId::CombinedSession);
    set_simulation_target(standin::TapLocation::Session, source);
  }
  // Declared before the source, so it is destroyed after it.
  FakePlatform fake;
  standin::EventSourceRef source;
};

TEST_F(SimulationTest, KeyEvents) {
  ASSERT_TRUE(simulate_event(KeyRelease{RawKey{4, 53}}));
  ASSERT_TRUE(simulate_event(KeyRelease{NamedKey::UpArrow}));
  ASSERT_TRUE(simulate_event(KeyPress{NamedKey::UpArrow}));
  ASSERT_TRUE(simulate_event(KeyPress{UnknownKey{0x10031}}));
  auto posted = fake.posted();
  ASSERT_EQ(posted.size(), 4u);
  for (auto& p : posted) EXPECT_EQ(p.location, standin::TapLocation::Session);
  EXPECT_EQ(posted[0].event.type, EventType::KeyUp);
  EXPECT_EQ(posted[0].event.keycode, 53);
  EXPECT_EQ(posted[0].event.flags, 0xFF0100u);  // 53 is in no mask list
  EXPECT_EQ(posted[1].event.keycode, 126);
  // The up arrow has code 126, in the 123 to 126 group, so the flags become 0x5F0100.
  EXPECT_EQ(posted[1].event.flags, 0xFF0100u & 0x5F0100);
  EXPECT_EQ(posted[2].event.type, EventType::KeyDown);
  EXPECT_EQ(posted[2].event.flags, 0xFF0100u);  // a press is never masked
  // Only the low 16 bits of 0x10031 are kept.
  EXPECT_EQ(posted[3].event.keycode, 0x31);
  // No mark of our own on this layer.
  for (auto& p : posted) EXPECT_EQ(p.event.integer_field(standin::kFieldSourceUserData), 0);
}

TEST_F(SimulationTest, PointerEvents) {
  // Button events carry no position of their own; they take the current pointer location, checked
  // below.
  fake.set_pointer({12.5, 40});
  ASSERT_TRUE(simulate_event(ButtonPress{0}));
  ASSERT_TRUE(simulate_event(ButtonRelease{1}));
  ASSERT_TRUE(simulate_event(MouseMove{3.5, -7}));
  // The horizontal amount comes first here, but the posted event holds the vertical one first.
  // 2147483647 is the largest amount that fits 32 bits, and one more is refused in the next test.
  ASSERT_TRUE(simulate_event(Wheel{-3, 2147483647}));
  auto posted = fake.posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].event.type, EventType::LeftMouseDown);
  EXPECT_EQ(posted[0].event.location, (standin::Point{12.5, 40}));
  EXPECT_EQ(posted[0].event.mouse_button, 0u);
  EXPECT_EQ(posted[1].event.type, EventType::RightMouseUp);
  // The event type alone says that this is the right button; the button number stays 0.
  EXPECT_EQ(posted[1].event.mouse_button, 0u);
  EXPECT_EQ(posted[2].event.type, EventType::MouseMoved);
  EXPECT_EQ(posted[2].event.location, (standin::Point{3.5, -7}));
  EXPECT_EQ(posted[3].event.type, EventType::ScrollWheel);
  EXPECT_EQ(posted[3].event.scroll_unit, standin::ScrollUnit::Pixel);
  EXPECT_EQ(posted[3].event.wheel_count, 2u);
  EXPECT_EQ(posted[3].event.wheels[0], 2147483647);  // vertical first
  EXPECT_EQ(posted[3].event.wheels[1], -3);
}

TEST_F(SimulationTest, EventsThatCannotBeSimulated) {
  struct Case {
    const char* label;
    SimulatedEvent event;
  };
  // Each entry has one thing wrong. Position 22 is the first in the named-key table without a
  // code, and the two wheel amounts lie one step outside the signed 32-bit range, at opposite
  // ends.
  const Case cases[] = {
      {"raw key of another kind", KeyPress{RawKey{0, 53}}},
      {"named key without code", KeyRelease{static_cast<NamedKey>(22)}},
      {"wheel beyond 32 bits", Wheel{0, 2147483648}},
      {"wheel below 32 bits", Wheel{-2147483649LL, 0}},
      {"button that cannot be simulated", ButtonPress{2}},
  };
  for (auto& c : cases) {
    auto r = simulate_event(c.event);
    ASSERT_FALSE(r) << c.label;
    EXPECT_STREQ(r.error().text, "Could not simulate event");
  }
  fake.fail_events(true);
  EXPECT_FALSE(simulate_event(KeyPress{NamedKey::KeyA}));
  EXPECT_FALSE(simulate_event(MouseMove{0, 0}));
  // Event creation must work again here, so that the last failure can only come from the source.
  fake.fail_events(false);
  fake.fail_sources(true);  // the pointer location cannot be read
  EXPECT_FALSE(simulate_event(ButtonPress{0}));
  // Covers the whole test: none of the refused events may have left a partial post behind.
  EXPECT_TRUE(fake.posted().empty());
}

// With no target set, events are accepted and dropped. Even button 7 succeeds, whereas button 2
// fails in the test above, where a target is set.
TEST(SimulationWithoutTarget, PostsNothingAndDoesNotFail) {
  FakePlatform fake;
  EXPECT_TRUE(simulate_event(KeyRelease{RawKey{4, 53}}));
  EXPECT_TRUE(simulate_event(ButtonPress{7}));
  EXPECT_TRUE(fake.posted().empty());
}

}  // namespace
