#include "vyx_common/toml_writer.hpp"

#include <toml++/toml.h>

#include <gtest/gtest.h>

using namespace vyx_common;

namespace {

// What toml++ should read back for a value of our model.
void put(toml::array& out, const TomlValue& v);
toml::table to_toml(const TomlTable& t);

template <class Sink>
void emit(Sink&& sink, const TomlValue& v) {
  const auto& s = v.storage();
  if (auto* p = std::get_if<std::string>(&s)) sink(*p);
  else if (auto* p = std::get_if<int64_t>(&s)) sink(*p);
  else if (auto* p = std::get_if<double>(&s)) sink(*p);
  else if (auto* p = std::get_if<bool>(&s)) sink(*p);
  else if (auto* p = std::get_if<TomlTable>(&s)) sink(to_toml(*p));
  else if (auto* p = std::get_if<TomlArray>(&s)) {
    toml::array a;
    for (const auto& e : *p) put(a, e);
    sink(std::move(a));
  }
}

void put(toml::array& out, const TomlValue& v) {
  emit([&](auto&& x) { out.push_back(std::forward<decltype(x)>(x)); }, v);
}

toml::table to_toml(const TomlTable& t) {
  toml::table out;
  for (const auto& [k, v] : t.entries()) emit([&](auto&& x) { out.insert(k, std::forward<decltype(x)>(x)); }, v);
  return out;
}

}  // namespace

TEST(TomlWriter, PrettyLayout) {
  TomlTable socks;
  socks.add("proxy", "127.0.0.1:1080").add("username", "it's me");
  TomlTable opts;
  opts.add("allow-websocket", "Y");
  TomlTable doc;
  doc.add("name", "Corvane")
      .add("socks", socks)
      .add("nat_type", 1)
      .add("fav", TomlValue::array_of(std::vector<std::string>{"a", "b"}))
      .add("pair", TomlArray{TomlValue::array_of(std::vector<uint8_t>{1, 2}), TomlArray{}})
      .add("empty", TomlArray{})
      .add("ok", true)
      .add("ratio", 2.0)
      .add("options", opts)
      .add("none", TomlTable{});
  auto text = render_toml(doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "name = 'Corvane'\n"
            "nat_type = 1\n"
            "fav = [\n"
            "    'a',\n"
            "    'b',\n"
            "]\n"
            "pair = [\n"
            "    [1, 2],\n"
            "    [],\n"
            "]\n"
            "empty = []\n"
            "ok = true\n"
            "ratio = 2.0\n"
            "\n"
            "[socks]\n"
            "proxy = '127.0.0.1:1080'\n"
            "username = \"it's me\"\n"
            "\n"
            "[options]\n"
            "allow-websocket = 'Y'\n"
            "\n"
            "[none]\n");
}

TEST(TomlWriter, RoundTripsThroughTomlPlusPlus) {
  const std::string awkward[] = {
      "",
      "plain",
      "it's",
      "say \"hi\"",
      "back\\slash",
      "line1\nline2",
      "ends with quote\n'",
      "three '''\nquotes",
      "crlf\r\nline",
      std::string("nul\0inside", 10),
      "bell\x07 del\x7f esc\x1b tab\t",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\n",
  };
  TomlTable inner;
  TomlTable doc;
  TomlArray arr;
  int i = 0;
  for (const auto& s : awkward) {
    doc.add("s" + std::to_string(i), s);
    inner.add(s.empty() ? "" : "k" + s, s);  // keys that need quoting
    arr.emplace_back(s);
    ++i;
  }
  TomlTable nested;
  nested.add("deep", TomlTable{}.add("x", -5).add("a b", 1.5));
  TomlTable in_array;
  in_array.add("q'k", "v");
  doc.add("arr", arr)
      .add("mixed", TomlArray{TomlValue(1), TomlValue("x"), TomlValue(in_array), TomlValue(TomlArray{})})
      .add("big", int64_t{-9223372036854775807 - 1})
      .add("tiny", 1e-300)
      .add("keys with.dots and \"quotes\"", inner)
      .add("nested", nested);
  auto text = render_toml(doc);
  ASSERT_TRUE(text) << text.error();
  toml::table parsed;
  try {
    parsed = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    FAIL() << e.what() << "\n" << *text;
  }
  EXPECT_EQ(parsed, to_toml(doc)) << *text;
}

TEST(TomlWriter, RefusesWhatTomlCannotHold) {
  EXPECT_FALSE(render_toml(TomlTable{}.add("bad", "\xFF")));
  EXPECT_FALSE(render_toml(TomlTable{}.add("\xC0\x80", "x")));
  EXPECT_FALSE(render_toml(TomlTable{}.add("a", 1).add("a", 2)));
  EXPECT_FALSE(render_toml(TomlTable{}.add("n", uint64_t{1} << 63)));
  EXPECT_TRUE(render_toml(TomlTable{}.add("n", (uint64_t{1} << 63) - 1)));
}
