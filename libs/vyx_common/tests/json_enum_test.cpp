/*
 * Tests tagged enums, written as an object with a tag "t" and content "c" or as a two-element
 * array. read_test turns JSON into a std::variant through read_enum, write_test writes it back,
 * and show reduces either outcome to a string that can be compared. Each table row is read twice,
 * once straight from the text and once as content held in a buffer until the tag of an outer enum
 * is known. A second, recursive enum then measures how nesting is counted on both paths.
 */
#include "vyx_common/json.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace json = vyx_common::json;

namespace {

// A small enum with one variant of every kind.
struct Stop {
  bool operator==(const Stop&) const = default;
};
// Missing content and a null content both give an empty optional. Writing it back always includes
// "c":null, so {"t":"Maybe"} does not return in its original form.
struct Maybe {
  std::optional<std::uint32_t> v;
  bool operator==(const Maybe&) const = default;
};
struct Say {
  std::string text;
  bool operator==(const Say&) const = default;
};
struct Pair {
  std::int32_t a = 0;
  bool b = false;
  bool operator==(const Pair&) const = default;
};
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};
using Test = std::variant<Stop, Maybe, Say, Pair, Point>;

// The order must match the alternatives of Test, because write_test looks the name up by the
// variant's index and read_test switches on the same number.
constexpr std::string_view kTestNames[] = {"Stop", "Maybe", "Say", "Pair", "Point"};
// Runs parallel to the names. The kind decides whether content may be left out: Unit and Optional
// allow it, the other three report a missing `c`.
constexpr json::VariantKind kTestKinds[] = {json::VariantKind::Unit, json::VariantKind::Optional,
                                            json::VariantKind::Newtype, json::VariantKind::Tuple,
                                            json::VariantKind::Struct};
constexpr json::EnumInfo kTest{"Test", kTestNames, kTestKinds};
// Used for reading and for writing, so the output has x before y even when the input had them the
// other way round.
constexpr auto kPointFields = json::fields(json::field("x", &Point::x), json::field("y", &Point::y));

template <class Src>
json::Result<Test> read_test(Src& src) {
  // read_enum finds the variant's index and then calls one of two functions: the first when there
  // is content to read, the second when there is none. The source parameter of the first is
  // generic because the content may come from the text or from a buffer.
  return json::read_enum<Test>(
      src, kTest,
      [](std::size_t v, auto& s) -> json::Result<Test> {
        using S = std::remove_reference_t<decltype(s)>;
        json::Status st;
        Test out;
        // Stop has no case because a unit variant is completed by the second function. An index 0
        // arriving here would be read as a Point.
        switch (v) {
          case 1: {
            // The optional is filled with 0 first so that decode has a number to write into. A
            // null content does not come this way, since a uint32 would refuse it.
            Maybe m{std::uint32_t{0}};
            st = json::decode(s, *m.v);
            out = m;
            break;
          }
          case 2: {
            Say m;
            st = json::decode(s, m.text);
            out = m;
            break;
          }
          case 3: {
            Pair m;
            // The two texts serve different errors: the first for content that is no array, the
            // second for an array of the wrong length. The lambda sends element 0 to a and the
            // other to b, each with its own type.
            st = json::read_tuple(s, 2, json::tuple_expecting(kTest, 3), json::tuple_length_expecting(kTest, 3, 2),
                                  [&](std::size_t i, S& e) { return i == 0 ? json::decode(e, m.a) : json::decode(e, m.b); });
            out = m;
            break;
          }
          default: {
            Point m;
            // Takes an object only, so [1,2] is refused for Point even though it has two numbers.
            // Unknown members such as z are skipped.
            st = json::read_fields(s, m, json::struct_expecting(kTest, 4), kPointFields);
            out = m;
          }
        }
        // out may hold a half-read value by now; returning the error drops it.
        if (!st) return std::unexpected(st.error());
        return out;
      },
      [](std::size_t v) -> json::Result<Test> {
        // Reached for the two variants that can do without content, so whatever is not Stop is
        // Maybe.
        if (v == 0) return Stop{};
        return Maybe{};
      });
}

void write_test(json::Writer& w, const Test& t) {
  // Opens the object and writes the tag. One of the branches below may add "c", and end_variant
  // closes the object. Stop matches no branch, which is why it is written without "c".
  json::begin_variant(w, kTestNames[t.index()]);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Maybe>) {
          w.key("c");
          json::encode(w, m.v);
        } else if constexpr (std::is_same_v<M, Say>) {
          w.key("c");
          w.string(m.text);
        } else if constexpr (std::is_same_v<M, Pair>) {
          w.key("c");
          w.begin_array();
          w.integer(m.a);
          w.boolean(m.b);
          w.end_array();
        } else if constexpr (std::is_same_v<M, Point>) {
          w.key("c");
          json::write_fields(w, m, kPointFields);
        }
      },
      t);
  json::end_variant(w);
}

// A value is compared through its written form, so a fault in either reading or writing shows up
// as a different string.
std::string show(const json::Result<Test>& r) {
  if (!r) return "error: " + r.error().message;
  std::string out;
  json::Writer w(out);
  write_test(w, *r);
  return out;
}

// Straight from the text, as the whole frame.
std::string read_text(std::string_view text) {
  json::TextReader r(text);
  auto t = read_test(r);
  // After a failed read the rest of the input is not checked, so the original error is the one
  // shown.
  if (t) {
    if (auto s = r.finish(); !s) return "error: " + s.error().message;
  }
  return show(t);
}

// Buffered: the value is the content of an outer enum whose "c" comes first.
constexpr std::string_view kOuterNames[] = {"Wrap"};
constexpr json::VariantKind kOuterKinds[] = {json::VariantKind::Newtype};
constexpr json::EnumInfo kOuter{"Outer", kOuterNames, kOuterKinds};

// With "c" ahead of "t", the reader cannot know the variant when it meets the content and has to
// keep it. The input ["Say","hi"] becomes {"c":["Say","hi"],"t":"Wrap"}. Broken syntax is found
// during this capture, before the inner enum is looked at.
std::string read_buffered(std::string_view inner) {
  std::string text = "{\"c\":" + std::string(inner) + ",\"t\":\"Wrap\"}";
  json::TextReader r(text);
  auto t = json::read_enum<Test>(
      r, kOuter,
      [](std::size_t, auto& s) -> json::Result<Test> {
        // Guards the purpose of this helper: if the content came straight from the text, the
        // buffered column would pass without testing the buffer.
        EXPECT_TRUE(s.buffered());
        return read_test(s);
      },
      [](std::size_t) -> json::Result<Test> { return std::unexpected(json::Error{"absent"}); });
  if (t) {
    if (auto s = r.finish(); !s) return "error: " + s.error().message;
  }
  return show(t);
}

// Follows the order of kTestNames, so a change there must be repeated here.
const std::string kUnknownList = "expected one of `Stop`, `Maybe`, `Say`, `Pair`, `Point`";

// One input with up to two results. "=" stands for the same result on both paths, so a row that
// spells out both marks a real difference between them.
struct Case {
  std::string input;
  std::string text;      // result read from the text
  std::string buffered;  // result read from a buffered value ("=" same as text)
};

}  // namespace

// The order in which errors are found is part of what is checked. ["Say",5,1] complains about the
// 5 and not the length, even when the buffer could count three elements. {"Nope":5} names the
// unknown variant before looking at its value, and a repeated x in Point is refused before its
// string is decoded as a number.
TEST(JsonEnum, EveryFormAndErrorInBothModes) {
  const std::string say = R"({"t":"Say","c":"hi"})";
  // The two paths part mainly over the tag. A buffered tag may be an index, so [2,"hi"] is Say
  // there, and 5 is outside 0 to 4; the text path accepts only a name. For a tag of the wrong type
  // in the object form, the text path says just "expected value" while the buffer can name the
  // type. {"Say":{}} as a tag passes only when buffered.
  const Case cases[] = {
      // Object form, "t" first or "c" first, other members anywhere.
      {R"({"t":"Stop"})", R"({"t":"Stop"})", "="},
      {R"({"t":"Stop","c":null})", R"({"t":"Stop"})", "="},
      {R"({"c":null,"t":"Stop"})", R"({"t":"Stop"})", "="},
      {R"({"t":"Stop","c":0})", "error: invalid type: integer `0`, expected unit variant Test::Stop", "="},
      {R"({"t":"Stop","c":{}})", "error: invalid type: map, expected unit variant Test::Stop", "="},
      {R"({"x":1,"t":"Say","y":[1,{"z":null}],"c":"hi","w":2})", say, "="},
      {R"({"c":"hi","q":{},"t":"Say"})", say, "="},
      {R"( { "t" : "Say" , "c" : "hi" } )", say, "="},
      {R"({"\u0074":"Say","\u0063":"hi"})", say, "="},
      // Array form.
      {R"(["Say","hi"])", say, "="},
      {R"(["Stop",null])", R"({"t":"Stop"})", "="},
      {R"(["Stop"])", "error: invalid length 1, expected adjacently tagged enum Test", "="},
      {R"([])", "error: invalid length 0, expected adjacently tagged enum Test", "="},
      {R"(["Say","hi",1])", "error: trailing characters", "error: invalid length 3, expected 2 elements in sequence"},
      {R"(["Say",5,1])", "error: invalid type: integer `5`, expected a string", "="},
      {R"(["Say","hi",])", "error: trailing comma", "="},
      {R"([2,"hi"])", "error: invalid type: integer `2`, expected variant identifier", say},
      {R"([5,"hi"])", "error: invalid type: integer `5`, expected variant identifier",
       "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"([-1,"hi"])", "error: invalid type: integer `-1`, expected variant identifier", "="},
      {R"([1.0,"hi"])", "error: invalid type: floating point `1.0`, expected variant identifier", "="},
      {R"([{"Say":null},"hi"])", "error: invalid type: map, expected variant identifier", "="},
      // The tag as an object.
      {R"({"t":{"Say":null},"c":"hi"})", say, "="},
      {R"({"t":{"Stop":null}})", R"({"t":"Stop"})", "="},
      {R"({"t":{"Say":{}},"c":"hi"})", "error: invalid type: map, expected unit", say},
      {R"({"t":{"Say":0},"c":"hi"})", "error: invalid type: integer `0`, expected unit", "="},
      {R"({"t":{},"c":"hi"})", "error: expected value", "error: invalid value: map, expected map with a single key"},
      {R"({"t":{"Say":null,"x":null},"c":"hi"})", "error: expected value",
       "error: invalid value: map, expected map with a single key"},
      {R"({"t":5,"c":"hi"})", "error: expected value", "error: invalid type: integer `5`, expected string or map"},
      {R"({"t":null})", "error: expected value", "error: invalid type: unit value, expected string or map"},
      {R"({"t":{"Nope":5},"c":"hi"})", "error: unknown variant `Nope`, " + kUnknownList, "="},
      {R"({"t":"say"})", "error: unknown variant `say`, " + kUnknownList, "="},
      {R"({"t":""})", "error: unknown variant ``, " + kUnknownList, "="},
      // Missing and duplicate members, the no-content rule.
      {R"({"t":"Say"})", "error: missing field `c`", "="},
      {R"({"c":"hi"})", "error: missing field `t`", "="},
      {R"({})", "error: missing field `t`", "="},
      {R"({"x":{"t":1}})", "error: missing field `t`", "="},
      {R"({"t":"Say","t":"Say"})", "error: duplicate field `t`", "="},
      {R"({"t":"Say","c":"a","c":"b"})", "error: duplicate field `c`", "="},
      {R"({"c":"a","c":"b","t":"Say"})", "error: duplicate field `c`", "="},
      {R"({"t":"Say","c":"a","t":"Say"})", "error: duplicate field `t`", "="},
      {R"({"c":"a","t":"Say","c":"b"})", "error: duplicate field `c`", "="},
      {R"({"c":"a","t":"Say","t":"x"})", "error: duplicate field `t`", "="},
      {R"({"t":"Say","c":"a","x":[1,})", "error: expected value", "="},
      // Optional payload.
      {R"({"t":"Maybe"})", R"({"t":"Maybe","c":null})", "="},
      {R"({"t":"Maybe","c":null})", R"({"t":"Maybe","c":null})", "="},
      {R"({"c":7,"t":"Maybe"})", R"({"t":"Maybe","c":7})", "="},
      {R"({"t":"Maybe","c":4294967296})", "error: invalid value: integer `4294967296`, expected u32", "="},
      {R"(["Maybe"])", "error: invalid length 1, expected adjacently tagged enum Test", "="},
      // Tuple variant.
      {R"({"t":"Pair","c":[-1,true]})", R"({"t":"Pair","c":[-1,true]})", "="},
      {R"({"t":"Pair","c":[1]})", "error: invalid length 1, expected tuple variant Test::Pair with 2 elements", "="},
      {R"({"t":"Pair","c":{}})", "error: invalid type: map, expected tuple variant Test::Pair", "="},
      {R"({"t":"Pair","c":[1,true,3]})", "error: trailing characters",
       "error: invalid length 3, expected 2 elements in sequence"},
      // Struct variant.
      {R"({"t":"Point","c":{"y":2,"x":1,"z":[]}})", R"({"t":"Point","c":{"x":1,"y":2}})", "="},
      {R"({"t":"Point","c":[1,2]})", "error: invalid type: sequence, expected struct variant Test::Point", "="},
      {R"({"t":"Point","c":"p"})", "error: invalid type: string \"p\", expected struct variant Test::Point", "="},
      {R"({"t":"Point","c":{"x":1,"x":"again"}})", "error: duplicate field `x`", "="},
      {R"({"t":"Point","c":{}})", "error: missing field `x`", "="},
      {R"({"t":"Point","c":{"y":1}})", "error: missing field `x`", "="},
      {R"({"t":"Point","c":{"x":1.5,"y":0}})", "error: invalid type: floating point `1.5`, expected i32", "="},
      // Not an enum value at all.
      {R"(7)", "error: invalid type: integer `7`, expected adjacently tagged enum Test", "="},
      {R"("Stop")", "error: invalid type: string \"Stop\", expected adjacently tagged enum Test", "="},
      {R"(null)", "error: invalid type: unit value, expected adjacently tagged enum Test", "="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text(c.input), c.text) << "text: " << c.input;
    EXPECT_EQ(read_buffered(c.input), c.buffered == "=" ? c.text : c.buffered) << "buffered: " << c.input;
  }
  // Kept out of the table because it concerns the end of a whole frame. Inside the wrapper the x
  // would stand between two members and cause another error.
  EXPECT_EQ(read_text(R"({"t":"Stop"}x)"), "error: trailing characters");
}

// The wording depends on how many names there are: one stands alone, two are joined by "or", three
// or more follow "one of". The last check covers the singular "element", using the count passed in
// and not the two elements Pair really has.
TEST(JsonEnum, UnknownVariantListsOneTwoOrMany) {
  constexpr std::string_view one[] = {"A"};
  constexpr std::string_view two[] = {"A", "B"};
  constexpr std::string_view three[] = {"A", "B", "C"};
  EXPECT_EQ(json::unknown_variant_text("x", one), "unknown variant `x`, expected `A`");
  EXPECT_EQ(json::unknown_variant_text("x", two), "unknown variant `x`, expected `A` or `B`");
  EXPECT_EQ(json::unknown_variant_text("x", three), "unknown variant `x`, expected one of `A`, `B`, `C`");
  EXPECT_EQ(json::tuple_length_expecting(kTest, 3, 1), "tuple variant Test::Pair with 1 element");
}

namespace {
// A recursive enum: In holds another Nest, End is a unit variant.
struct Nest {
  // Counts the enum objects passed through: End gives 1 and each In around it adds one. Tag
  // objects and skipped members are not included.
  int levels = 0;
};
constexpr std::string_view kNestNames[] = {"In", "End"};
constexpr json::VariantKind kNestKinds[] = {json::VariantKind::Newtype, json::VariantKind::Unit};
constexpr json::EnumInfo kNest{"Nest", kNestNames, kNestKinds};

template <class Src>
json::Result<Nest> read_nest(Src& src) {
  return json::read_enum<Nest>(
      src, kNest,
      [](std::size_t, auto& s) -> json::Result<Nest> {
        // Calls itself on whichever source it was given, so a value read from a buffer continues
        // in that buffer. The level is added on the way back and only on success; an error passes
        // up unchanged.
        auto inner = read_nest(s);
        if (inner) ++inner->levels;
        return inner;
      },
      [](std::size_t) -> json::Result<Nest> { return Nest{1}; });
}

// objects includes the innermost End, so there are objects - 1 wrappers. For two objects with the
// tag "End" the result is {"t":"In","c":{"t":"End"}}, or {"c":{"t":"End"},"t":"In"} with c_first,
// which makes every level wait in a buffer for its tag.
std::string nest_text(int objects, bool c_first, std::string_view end_tag) {
  std::string s;
  for (int i = 1; i < objects; ++i) s += c_first ? R"({"c":)" : R"({"t":"In","c":)";
  s += "{\"t\":" + std::string(end_tag) + "}";
  for (int i = 1; i < objects; ++i) s += c_first ? R"(,"t":"In"})" : "}";
  return s;
}

// Returns the count or the bare message. finish is not called, as only depth matters here.
std::string read_nest_text(const std::string& text) {
  json::TextReader r(text);
  auto n = read_nest(r);
  if (!n) return n.error().message;
  return std::to_string(n->levels);
}
}  // namespace

TEST(JsonEnum, DepthCountsTagObjectsBufferedContentAndSkippedValues) {
  for (bool c_first : {false, true}) {
    // 127 levels in all are read; the 128th opening fails.
    EXPECT_EQ(read_nest_text(nest_text(127, c_first, R"("End")")), "127") << c_first;
    // A tag written as an object opens one more level: 126 enum objects plus the tag make 127 and
    // pass, while 127 plus the tag make 128 and fail. With c_first the result must be the same, so
    // a buffered value has to carry its depth along and not start again from zero.
    EXPECT_EQ(read_nest_text(nest_text(126, c_first, R"({"End":null})")), "126") << c_first;
    EXPECT_EQ(read_nest_text(nest_text(127, c_first, R"({"End":null})")), "recursion limit exceeded") << c_first;
    EXPECT_EQ(read_nest_text(nest_text(128, c_first, R"("End")")), "recursion limit exceeded") << c_first;
  }
  // A skipped member counts too.
  std::string ok = R"({"t":"End","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // The enum object is level 1, so 126 arrays inside it reach 127 and the 127th array is one too
  // many. The accepted text still gives 1, because the skipped arrays are not enum levels.
  std::string deep = R"({"t":"End","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(read_nest_text(ok), "1");
  EXPECT_EQ(read_nest_text(deep), "recursion limit exceeded");
}
