/*
 * Checks the JSON reader, writer and codec against tables of input with the exact output or error
 * message expected. Many reader cases run one loop: a TextReader takes the text, copy_value passes
 * it to a Writer, and the compact result or the message is compared. Other cases capture a value
 * and read it again through a BufferReader, which must agree with direct reading except where the
 * buffer already knows how long a sequence is. Where finish follows a read, it runs only after
 * success, so the first failure is the one reported.
 */
#include "vyx_common/json.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace json = vyx_common::json;

namespace {

// Reads one whole text as a generic value and writes it back compactly,
// or returns "error: <message>".
std::string echo(std::string_view text) {
  json::TextReader r(text);
  std::string out;
  json::Writer w(out);
  // On failure out may already hold part of the value; the error return below keeps that part from
  // being mistaken for a result.
  auto s = json::copy_value(r, w);
  // Trailing text is looked for only once the value itself was good. `{} x` copies without trouble
  // and then fails here.
  if (s) s = r.finish();
  if (!s) return "error: " + s.error().message;
  return out;
}

// The depth of inner comes on top of levels: nest(2, "{}") gives [[{}]], three levels deep. levels
// must not be negative, since the cast would turn it into a huge count.
std::string nest(int levels, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

}  // namespace

// The spelling picks the kind, not the value: 1.0 and 1e2 are Float although they are whole.
// Integers that leave the 64-bit range turn into Float instead of failing, so 18446744073709551615
// is Unsigned and the next integer up is not. -0 is Float because an integer zero could not keep
// the sign. Values too small for a double, such as 1e-400, become zero with their sign kept.
TEST(JsonReader, NumberKindsFollowTheLexicalForm) {
  struct Case {
    const char* text;
    json::Number::Type type;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  using T = json::Number::Type;
  const Case cases[] = {
      {"0", T::Unsigned, 0, 0, 0},
      {"18446744073709551615", T::Unsigned, UINT64_MAX, 0, 0},
      {"18446744073709551616", T::Float, 0, 0, 18446744073709551616.0},
      {"-1", T::Signed, 0, -1, 0},
      {"-9223372036854775808", T::Signed, 0, INT64_MIN, 0},
      {"-9223372036854775809", T::Float, 0, 0, -9223372036854775809.0},
      {"-0", T::Float, 0, 0, -0.0},
      {"1.0", T::Float, 0, 0, 1.0},
      {"1e2", T::Float, 0, 0, 100.0},
      {"-2.5E-3", T::Float, 0, 0, -0.0025},
      {"1e-400", T::Float, 0, 0, 0.0},
      {"-1e-400", T::Float, 0, 0, -0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000001e-300", T::Float, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    json::TextReader r(c.text);
    auto n = r.read_number();
    ASSERT_TRUE(n) << c.text << ": " << n.error().message;
    EXPECT_EQ(n->type, c.type) << c.text;
    // Only the member that matches the kind is compared; the other columns of the table are zero
    // fillers.
    if (c.type == T::Unsigned) {
      EXPECT_EQ(n->u, c.u) << c.text;
    }
    if (c.type == T::Signed) {
      EXPECT_EQ(n->i, c.i) << c.text;
    }
    if (c.type == T::Float) {
      EXPECT_EQ(n->f, c.f) << c.text;
      // -0.0 == 0.0 holds in floating point, so the comparison above cannot see a lost sign; the
      // sign bit can.
      EXPECT_EQ(std::signbit(n->f), std::signbit(c.f)) << c.text;
    }
    EXPECT_TRUE(r.finish()) << c.text;
  }
}

// Overflow is an error although underflow is not. Text that stops too early is told apart from a
// wrong character: `1.` ends where a digit is due and reports EOF, while `1.e5` has an `e` there
// and is an invalid number. The exponent 999999999999 does not fit in 32 bits, so it must not wrap
// round into a small one.
TEST(JsonReader, MalformedAndOutOfRangeNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"1e400", "error: number out of range"},
      {"-1e400", "error: number out of range"},
      {"123456789e999999999999", "error: number out of range"},
      {"01", "error: invalid number"},
      {"1.", "error: EOF while parsing a value"},
      {"1.e5", "error: invalid number"},
      {"1e", "error: EOF while parsing a value"},
      {"-", "error: EOF while parsing a value"},
      {"-a", "error: invalid number"},
      {".5", "error: expected value"},
      {"+1", "error: expected value"},
      {"[1 2]", "error: expected `,` or `]`"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(echo(text), want) << text;
}

TEST(JsonReader, StringsUnescapeAndRefuseBadInput) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", R"("plain")"},
      {R"("\u0074")", R"("t")"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"\"\xC3\xA9t\xC3\xA9\"", "\"\xC3\xA9t\xC3\xA9\""},
      {R"("\u00e9")", "\"\xC3\xA9\""},
      {R"("\u0000")", R"("\u0000")"},
      {"\"a\x01\"", "error: control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"a\nb\"", "error: control character (\\u0000-\\u001F) found while parsing a string"},
      {R"("\ud83d")", "error: unexpected end of hex escape"},
      {R"("\ud83dx")", "error: unexpected end of hex escape"},
      {R"("\ud83d\u0041")", "error: lone leading surrogate in hex escape"},
      {R"("\ude00")", "error: lone leading surrogate in hex escape"},
      {R"("\x")", "error: invalid escape"},
      {R"("\u12g4")", "error: invalid escape"},
      {"\"\xFF\"", "error: invalid unicode code point"},
      {"\"\xED\xA0\x80\"", "error: invalid unicode code point"},
      {"\"abc", "error: EOF while parsing a string"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(echo(text), want) << text;
}

TEST(JsonReader, KeysAreComparedAfterUnescaping) {
  json::TextReader r(R"({"\u0074":"Close"})");
  ASSERT_TRUE(r.begin_object());
  bool first = true;
  auto key = r.next_key(first);
  // The key sits inside two wrappers, the result and an optional. Both must be checked before the
  // double dereference below.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "t");
}

// Whitespace may follow the value but nothing else may, and comments are not accepted anywhere. A
// literal cut short (`tru`) reports EOF, while one with a wrong letter (`nul1`) reports a bad
// ident. The last row is a valid nested value that must come back unchanged.
TEST(JsonReader, StrictSyntax) {
  const std::pair<const char*, const char*> cases[] = {
      {"{} x", "error: trailing characters"},
      {"{}  \n\t", "{}"},
      {"[1,]", "error: trailing comma"},
      {R"({"a":1,})", "error: trailing comma"},
      {"/* c */ 1", "error: expected value"},
      {"[1] // c", "error: trailing characters"},
      {R"({a:1})", "error: key must be a string"},
      {R"({"a" 1})", "error: expected `:`"},
      {R"({"a":1 "b":2})", "error: expected `,` or `}`"},
      {"tru", "error: EOF while parsing a value"},
      {"nul1", "error: expected ident"},
      {"", "error: EOF while parsing a value"},
      {"[", "error: EOF while parsing a list"},
      {"{", "error: EOF while parsing an object"},
      {R"({"x":[1,{"y":null}],"z":-0.5})", R"({"x":[1,{"y":null}],"z":-0.5})"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(echo(text), want) << text;
}

TEST(JsonReader, ErrorsCarryLineAndColumnOutsideTheMessage) {
  json::TextReader r("[1,\n  2,\n  x]");
  std::string out;
  json::Writer w(out);
  auto s = json::copy_value(r, w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "expected value");
  EXPECT_EQ(s.error().line, 3u);
  EXPECT_EQ(s.error().column, 3u);
}

TEST(JsonReader, DepthLimitCountsEveryLevel) {
  // The limit lets 127 open levels through and refuses the 128th.
  EXPECT_EQ(echo(nest(127)), nest(127));
  EXPECT_EQ(echo(nest(128)), "error: recursion limit exceeded");
  // Skipped and captured values count the same way.
  for (int levels : {127, 128}) {
    // The innermost level is an object, so 127 means 126 arrays and one object. This shows that
    // both kinds of container add to the same count.
    std::string text = nest(levels - 1, "{}");
    json::TextReader skip(text);
    EXPECT_EQ(static_cast<bool>(skip.skip_value()), levels == 127) << levels;
    json::TextReader cap(text);
    auto v = cap.capture();
    // An assertion, because the loop goes on to dereference v whenever levels is 127.
    ASSERT_EQ(static_cast<bool>(v), levels == 127) << levels;
    if (!v) {
      EXPECT_EQ(v.error().message, "recursion limit exceeded");
      continue;
    }
    // Re-reading the buffered value resumes at its own depth.
    json::BufferReader again(*v);
    std::string out;
    json::Writer w(out);
    EXPECT_TRUE(json::copy_value(again, w));
    EXPECT_EQ(out, text);
  }
  // A hostile frame far deeper than the limit fails without recursing.
  std::string deep(1 << 20, '[');
  // The text is 1048576 opening brackets with none closed. The depth error has to come at the
  // 128th bracket, long before the end of the text could be reported.
  json::TextReader r(deep);
  auto s = r.skip_value();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "recursion limit exceeded");
}

// Capturing keeps the source text as it was: the second `a` is neither merged with the first nor
// refused. Rejecting or overwriting duplicates is left to whoever decodes the value.
TEST(JsonReader, BufferedValueKeepsRepeatsAndTextOrder) {
  std::string text = R"({"a":1,"a":-2,"b":[1.5,"x"]})";
  json::TextReader r(text);
  auto v = r.capture();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, text);
  json::BufferReader b(*v);
  EXPECT_TRUE(b.buffered());
  // Asked before the object is opened, the count covers its direct members: `a`, `a` again and
  // `b`. The two elements inside `b` are not included.
  EXPECT_EQ(b.count_ahead(), 3u);
  std::string out;
  json::Writer w(out);
  ASSERT_TRUE(json::copy_value(b, w));
  EXPECT_EQ(out, text);
}

// Two families of message are kept apart here. "invalid value" means an integer of the right kind
// but outside the target's range; "invalid type" means another kind of JSON value altogether.
TEST(JsonCodec, IntegerAndScalarConversions) {
  // Gives the decoded number or the bare message as text. finish is not called, so these cases say
  // nothing about what follows the value.
  auto i32 = [](std::string_view t) -> std::string {
    json::TextReader r(t);
    std::int32_t v = 0;
    auto s = json::decode(r, v);
    return s ? std::to_string(v) : s.error().message;
  };
  EXPECT_EQ(i32("-2147483648"), "-2147483648");
  // One above the largest int32, 2147483647; the row before it is the smallest value that still
  // fits.
  EXPECT_EQ(i32("2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(i32("1.5"), "invalid type: floating point `1.5`, expected i32");
  // 1e2 equals 100 but is a Float by its spelling, so it is refused, and the message shows the
  // parsed value as 100.0 instead of the original text.
  EXPECT_EQ(i32("1e2"), "invalid type: floating point `100.0`, expected i32");
  EXPECT_EQ(i32("\"5\""), "invalid type: string \"5\", expected i32");
  EXPECT_EQ(i32("null"), "invalid type: unit value, expected i32");
  EXPECT_EQ(i32("true"), "invalid type: boolean `true`, expected i32");
  EXPECT_EQ(i32("[1]"), "invalid type: sequence, expected i32");
  EXPECT_EQ(i32("{}"), "invalid type: map, expected i32");

  json::TextReader r("-1");
  std::uint64_t u = 0;
  EXPECT_EQ(json::decode(r, u).error().message, "invalid value: integer `-1`, expected u64");
  json::TextReader r2("4294967296");
  std::uint32_t u32 = 0;
  EXPECT_EQ(json::decode(r2, u32).error().message, "invalid value: integer `4294967296`, expected u32");

  // A map takes the last value of a repeated key, so b ends as z and x is lost. Records differ:
  // there a repeated field is an error.
  json::TextReader r3(R"({"b":"x","a":"y","b":"z"})");
  std::map<std::string, std::string> m;
  ASSERT_TRUE(json::decode(r3, m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "y"}, {"b", "z"}}));

  json::TextReader r4("[\"a\"]");
  std::pair<std::string, std::uint64_t> p;
  EXPECT_EQ(json::decode(r4, p).error().message, "invalid length 1, expected a tuple of size 2");
  json::TextReader r5("[256]");
  json::Bytes bytes;
  EXPECT_EQ(json::decode(r5, bytes).error().message, "invalid value: integer `256`, expected u8");
  json::TextReader r6("\"AB\"");
  EXPECT_EQ(json::decode(r6, bytes).error().message, "invalid type: string \"AB\", expected a sequence");
  json::TextReader r7("\"A\\u0042\"");
  json::SharedBytes shared;
  ASSERT_TRUE(json::decode(r7, shared));
  EXPECT_EQ(shared, json::SharedBytes(json::Bytes{65, 66}));
}

// Bytes that are not valid UTF-8 are replaced by U+FFFD (EF BF BD), so the output stays valid. A
// sequence that starts well but is cut short, such as E2 82, gives one replacement. Where the
// second byte already rules the sequence out, each byte gets its own: ED A0 80 gives three, F4 90
// 80 80 gives four.
TEST(JsonWriter, StringEscapesAndInvalidUtf8) {
  // Inputs with a NUL need an explicit length, or the string would end there. The literal after
  // \xFF is split because a following b would be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f/", 14), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    json::append_json_string(out, in);
    EXPECT_EQ(out, want);
  }
}

// The digits are the fewest that identify the float, and a whole number keeps `.0` so that it
// reads back as a Float. Plain notation is used up to 1e12 and down to 0.000001; 1e13 and 1e-7
// switch to an exponent. JSON has no infinity or NaN, so these become null.
TEST(JsonWriter, Float32ShortestLayout) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {100.0f, "100.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {FLT_MAX, "3.4028235e38"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {10.5f, "10.5"},
      {-2.0f, "-2.0"},
      {1.25f, "1.25"},
      {16777216.0f, "16777216.0"},
      {1e30f, "1e30"},
      {1.5e-10f, "1.5e-10"},
      {0.001234f, "0.001234"},
      {1.234e33f, "1.234e33"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (auto [v, want] : cases) {
    std::string out;
    json::append_json_f32(out, v);
    EXPECT_EQ(out, want) << v;
  }
}

// The caller never writes a comma or colon; the writer places them from the order of calls. The
// mix of scalars, empty containers and nested ones checks that each element, whatever its kind, is
// separated from its neighbours.
TEST(JsonWriter, CompactValuesWithCommasPlaced) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("t");
  w.string("X");
  w.key("c");
  w.begin_array();
  // The smallest int32 is reached by subtraction because the literal 2147483648 is too large for a
  // 32-bit int before the minus applies.
  w.integer(std::int32_t{-2147483647 - 1});
  w.integer(std::uint64_t{18446744073709551615u});
  w.boolean(false);
  w.null();
  w.bytes(std::vector<std::uint8_t>{});
  // Bytes are written as an array of decimal numbers. The values sit on the edges between one, two
  // and three digits: 9 and 10, 99 and 100.
  w.bytes(std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255});
  w.begin_object();
  w.end_object();
  w.f64(0.1);
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"t":"X","c":[-2147483648,18446744073709551615,false,null,[],[0,9,10,99,100,255],{},0.1]})");
}

// Nesting past the readers' limit (128) still places every comma: each
// level holds a value before and after the next one; the innermost holds
// two values or nothing.
TEST(JsonWriter, DeepNestingKeepsEachLevelsCommas) {
  // is_object chooses the container for each level, counted from 1, so the mixed shapes start with
  // an object when odd levels are objects. Mixing the kinds shows whether the writer keeps its
  // state separately for each level.
  struct Shape {
    const char* label;
    bool (*is_object)(int level);
  } shapes[] = {
      {"objects", [](int) { return true; }},
      {"arrays", [](int) { return false; }},
      {"object, array, ...", [](int level) { return level % 2 == 1; }},
      {"array, object, ...", [](int level) { return level % 2 == 0; }},
  };
  for (const Shape& shape : shapes) {
    for (int depth : {128, 129, 300}) {
      for (bool empty_innermost : {false, true}) {
        std::string out;
        json::Writer w(out);
        std::string want;
        // Writes levels 1..depth and builds the text they should give.
        auto write = [&](auto& self, int level) -> std::string {
          const bool obj = shape.is_object(level);
          obj ? w.begin_object() : w.begin_array();
          std::string text(1, obj ? '{' : '[');
          // Only the innermost level can be left empty. With two levels of objects the text is
          // {"a":0,"n":{"a":0,"z":1},"z":1}, or {"a":0,"n":{},"z":1} when the innermost is empty.
          if (level < depth || !empty_innermost) {
            if (obj) w.key("a");
            w.integer(0);
            text += obj ? "\"a\":0," : "0,";
            if (level < depth) {
              if (obj) w.key("n");
              // The recursive call writes the inner container to w while it builds the expected
              // text, so it must run after key n and before key z. The lambda gets itself as an
              // argument because it cannot name itself.
              text += (obj ? "\"n\":" : "") + self(self, level + 1) + ",";
            }
            if (obj) w.key("z");
            w.integer(1);
            text += obj ? "\"z\":1" : "1";
          }
          obj ? w.end_object() : w.end_array();
          return text + (obj ? '}' : ']');
        };
        want = write(write, 1);
        EXPECT_EQ(out, want) << shape.label << ", depth " << depth << (empty_innermost ? ", empty innermost" : "");
      }
    }
  }
}

// Spacing and line breaks must not change the result, and the errors must be the ordinary ones for
// numbers and lists. 2550 begins with the valid byte 255 but has to be judged as a whole. -0 and
// 1e0 are Float by spelling, so neither counts as a byte.
TEST(JsonCodec, ByteArraysInEveryLayout) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", ""},
      {"[ ]", ""},
      {"[0,1,2,255]", "0,1,2,255"},
      {" [ 1 , 2,3 ,\n255 ] ", "1,2,3,255"},
      {"[7,8", "error: EOF while parsing a list"},
      {"[01]", "error: invalid number"},
      {"[1,01]", "error: invalid number"},
      {"[1.0]", "error: invalid type: floating point `1.0`, expected u8"},
      {"[2,1e0]", "error: invalid type: floating point `1.0`, expected u8"},
      {"[256]", "error: invalid value: integer `256`, expected u8"},
      {"[1,2550]", "error: invalid value: integer `2550`, expected u8"},
      {"[-0]", "error: invalid type: floating point `-0.0`, expected u8"},
      {"[1,]", "error: trailing comma"},
      {"[1 2]", "error: expected `,` or `]`"},
      {"[1,,2]", "error: expected value"},
      {"[1,null]", "error: invalid type: unit value, expected u8"},
  };
  for (auto [text, want] : cases) {
    json::TextReader r(text);
    json::Bytes b;
    auto s = json::decode(r, b);
    if (s) s = r.finish();
    std::string got;
    if (!s) {
      got = "error: " + s.error().message;
    } else {
      // An empty array gives an empty string, which is what the first two rows expect.
      for (std::size_t i = 0; i < b.size(); ++i) got += (i ? "," : "") + std::to_string(b[i]);
    }
    EXPECT_EQ(got, want) << text;
  }
}

TEST(JsonReader, BufferedValueWithoutFrameCountsPositionsFromItsOwnText) {
  json::Value v{nullptr, "[1,\n\"x\"]", 0};
  json::BufferReader b(v);
  json::Bytes bytes;
  auto s = json::decode(b, bytes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid type: string \"x\", expected u8");
  EXPECT_EQ(s.error().line, 2u);
}

TEST(JsonCodec, Float32NarrowsWithoutOverflow) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string_view text;
    float want;
  };
  // Narrowing rounds to the nearest float. The halfway point above the largest float is about
  // 3.40282356780e38, so 3.4028235677e38 falls back to the maximum and 3.4028235679e38 goes to
  // infinity. Too large for a float is no error here, unlike a number too large for a double.
  for (const Case& c : {Case{"1.5", 1.5f}, Case{"3.4028235e38", kMax}, Case{"3.4028235677e38", kMax},
                        Case{"3.4028235679e38", kInf},
                        Case{"1e39", kInf}, Case{"-1e300", -kInf}, Case{"18446744073709551615", 1.8446744e19f}}) {
    json::TextReader r(c.text);
    float v = 0;
    ASSERT_TRUE(json::decode(r, v)) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }
}

namespace {
struct Rec {
  std::string a;
  // The default is not zero, so a result of 7 shows that the field was absent and left untouched.
  std::uint32_t b = 7;
  bool c = false;
  bool operator==(const Rec&) const = default;
};
// The order matters twice: it gives the position of each field in the array form, and field number
// i belongs to bit i of the required mask.
constexpr auto kRecFields = json::fields(json::field("a", &Rec::a), json::field("b", &Rec::b),
                                         json::field("c", &Rec::c));
}  // namespace

TEST(JsonCodec, RecordFromObjectOrArray) {
  // `b` and `c` optional: an array may stop after `a`.
  constexpr std::uint64_t kOnlyA = 1;
  struct Case {
    const char* text;
    std::uint64_t required;
    std::string want;  // "a,b,c" or the error
    std::string buffered_want = "";  // when it differs
  };
  // A missing required field is named in the object form but reported as a wrong length in the
  // array form. With every bit set, ["s",2] is too short. For four elements the text reader takes
  // three and then meets unexpected text, while the buffer knows the length and reports 4.
  const Case cases[] = {
      {R"({"c":true,"x":[{}],"a":"s"})", kOnlyA, "s,7,true"},
      {R"({"b":1})", kOnlyA, "missing field `a`"},
      {R"({"a":"s","a":"t"})", kOnlyA, "duplicate field `a`"},
      {R"(["s",2,true])", kOnlyA, "s,2,true"},
      {R"(["s"])", kOnlyA, "s,7,false"},
      {R"([])", 0, ",7,false"},
      {R"([])", kOnlyA, "invalid length 0, expected struct Rec with 3 elements"},
      {R"(["s",2])", ~std::uint64_t{0}, "invalid length 2, expected struct Rec with 3 elements"},
      {R"(["s",2,true,0])", kOnlyA, "trailing characters", "invalid length 4, expected 3 elements in sequence"},
      {R"(["s","2"])", kOnlyA, "invalid type: string \"2\", expected u32"},
      {R"("s")", kOnlyA, "invalid type: string \"s\", expected struct Rec"},
      {R"(null)", 0, "invalid type: unit value, expected struct Rec"},
  };
  auto show = [](json::Status s, const Rec& r) {
    if (!s) return s.error().message;
    return r.a + "," + std::to_string(r.b) + "," + (r.c ? "true" : "false");
  };
  for (const auto& c : cases) {
    json::TextReader text(c.text);
    Rec from_text;
    auto s = json::read_fields_or_array(text, from_text, "struct Rec", kRecFields, c.required);
    if (s) s = text.finish();
    EXPECT_EQ(show(s, from_text), c.want) << c.text;

    // The same input again, captured first. A new Rec is used so that nothing set by the first
    // read can hide a field the second one missed.
    json::TextReader outer(c.text);
    auto v = outer.capture();
    ASSERT_TRUE(v) << c.text;
    json::BufferReader buf(*v);
    Rec from_buffer;
    EXPECT_EQ(show(json::read_fields_or_array(buf, from_buffer, "struct Rec", kRecFields, c.required), from_buffer),
              c.buffered_want.empty() ? c.want : c.buffered_want)
        << c.text;
  }
}
