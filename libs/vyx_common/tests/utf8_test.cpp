/*
 * Checks the UTF-8 helpers from several sides: whole-text validation and lossy repair against one
 * shared table of well-formed and broken sequences, the single-step scanner against a table of its
 * own, and encoding and decoding at the boundaries of the four sequence lengths. The expected
 * repairs stand in the tables, so they don't depend on the code under test. The tests share no
 * mutable state.
 */
#include "vyx_common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace vyx_common;

namespace {

using namespace std::string_literals;

constexpr std::string_view R = kReplacementCharacter;

struct Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;  // what utf8_lossy makes of it
};

// Gives n replacement characters, one for each maximal subpart of a broken sequence. C0 80 needs
// rep(2): C0 can start nothing, so it is replaced alone, and the 80 left behind is a stray
// continuation byte.
std::string rep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += R;
  return s;
}

// The s suffix keeps text with a NUL whole, where a plain literal would end at the NUL on
// conversion to std::string. "\xFF" "b" is split because a hex escape takes in every hex digit
// that follows, b included.
const Case kCases[] = {
    {"empty", "", true, ""},
    {"ascii", "plain text", true, "plain text"},
    {"nul and controls", "a\0b\x01\x7F"s, true, "a\0b\x01\x7F"s},
    {"two bytes", "\xC2\x80 \xDF\xBF", true, "\xC2\x80 \xDF\xBF"},
    {"three bytes", "\xE0\xA0\x80 \xEF\xBF\xBF \xED\x9F\xBF", true, "\xE0\xA0\x80 \xEF\xBF\xBF \xED\x9F\xBF"},
    {"four bytes", "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true, "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
    {"overlong two", "\xC0\x80", false, rep(2)},
    {"overlong two high", "\xC1\xBF", false, rep(2)},
    {"overlong three", "\xE0\x9F\xBF", false, rep(3)},
    {"overlong four", "\xF0\x8F\xBF\xBF", false, rep(4)},
    {"surrogate low end", "\xED\xA0\x80", false, rep(3)},
    {"surrogate high end", "\xED\xBF\xBF", false, rep(3)},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, rep(4)},
    {"lead beyond F4", "\xF5\x80\x80\x80", false, rep(4)},
    {"lead FF", "a\xFF" "b", false, "a" + rep(1) + "b"},
    {"stray continuation", "a\x80" "b", false, "a" + rep(1) + "b"},
    {"two stray continuations", "\xBF\x80", false, rep(2)},
    {"truncated two at end", "a\xC3", false, "a" + rep(1)},
    {"truncated three at end", "a\xE2\x82", false, "a" + rep(1)},
    {"truncated four at end", "a\xF0\x9F\x98", false, "a" + rep(1)},
    // A maximal subpart is replaced as one; the byte that broke it is read again.
    {"truncated before ascii", "\xE2\x82" "b", false, rep(1) + "b"},
    {"truncated before lead", "\xF0\x9F\xC3\xA9", false, rep(1) + "\xC3\xA9"},
    {"cut by nul", "\xE2\0\xAC"s, false, rep(1) + "\0"s + rep(1)},
};

// Each case also behind 0 to 17 ASCII bytes and before 0 to 17, so every
// sequence sits at every place of a sixteen-byte block and across its end.
TEST(Utf8, CasesAtEveryPlaceOfABlock) {
  for (const auto& c : kCases) {
    for (size_t before = 0; before < 18; ++before) {
      // The padding is ASCII, which can't complete a sequence, so the expected text is the padding
      // around the unpadded result. With after=0 a truncated sequence meets the end of the text,
      // with the other values it meets a y.
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{17}}) {
        const std::string pad_b(before, 'x'), pad_a(after, 'y');
        const std::string text = pad_b + c.bytes + pad_a;
        SCOPED_TRACE(::testing::Message() << c.name << " before=" << before << " after=" << after);
        EXPECT_EQ(valid_utf8(text), c.valid);
        EXPECT_EQ(utf8_lossy(text), pad_b + c.lossy + pad_a);
      }
    }
  }
}

TEST(Utf8, LossyOfBytesMatchesLossyOfText) {
  const std::string text = "ok \xE2\x82 \xF0\x9F\x98\x80";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(utf8_lossy(bytes), "ok " + rep(1) + " \xF0\x9F\x98\x80");
}

TEST(Utf8, StepGivesLengthOrMaximalSubpart) {
  struct StepCase {
    std::string bytes;
    std::uint8_t length;
    bool valid;
  };
  const StepCase cases[] = {
      {"a", 1, true},           {"\xC3\xA9", 2, true},     {"\xE2\x82\xAC", 3, true},
      {"\xF0\x9F\x98\x80", 4, true}, {"\x80", 1, false},    {"\xC0\x80", 1, false},
      {"\xE0\x80\x80", 1, false}, {"\xED\xA0\x80", 1, false}, {"\xE2\x82", 2, false},
      {"\xF0\x9F\x98" "a", 3, false}, {"\xF4\x90\x80\x80", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    // For a broken sequence the length is what a scanner may skip: E2 82 gives 2 because both
    // bytes could begin a character, while ED A0 80 gives 1 because A0 can't follow ED.
    const Utf8Step step = utf8_step(c.bytes, 0);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
  }
}

TEST(Utf8, EncodeAndDecode) {
  struct CodeCase {
    char32_t c;
    std::string bytes;
  };
  const CodeCase cases[] = {
      {U'\0', "\0"s},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    // Starting from x shows that the bytes are appended and the text already there is kept.
    std::string out = "x";
    append_utf8(out, c.c);
    EXPECT_EQ(out, "x" + c.bytes);
    const Utf8Step step = utf8_step(c.bytes, 0);
    // The decoder is handed the length from the step, so both checks must hold before it runs.
    ASSERT_TRUE(step.valid);
    ASSERT_EQ(step.length, c.bytes.size());
    EXPECT_EQ(utf8_decode(reinterpret_cast<const unsigned char*>(c.bytes.data()), step.length), c.c);
  }
  // No scalar value: encoded by its bits, and not well-formed.
  const CodeCase unpaired[] = {{0xD800, "\xED\xA0\x80"}, {0x110000, "\xF4\x90\x80\x80"}};
  for (const auto& [c, bytes] : unpaired) {
    std::string out;
    append_utf8(out, c);
    EXPECT_EQ(out, bytes);
    EXPECT_FALSE(valid_utf8(out));
  }
}

}  // namespace
