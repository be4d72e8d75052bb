/*
 * Checks the JSON form of the Config and Config2 records, of the proxy settings and of the
 * SyncConfig message that carries both records. Reading cases run twice through shared helpers,
 * once straight from the text and once from a value captured into a buffer first, and both ways
 * must agree. Writing cases compare the exact output and then read it back. The tables pin down
 * which malformed values fall back to a default and which fail the whole read.
 */
#include "vyx_common/config_json.hpp"

#include <gtest/gtest.h>

using namespace vyx_common;

namespace {

// Reads `text` with `read` straight from the text and from a buffered value.
template <class T, class Read>
std::pair<json::Result<T>, json::Result<T>> read_both(const std::string& text, Read read) {
  // Returns the error of whichever step fails first. The direct path also calls finish, so
  // leftover text after the value is an error there; in the buffered path capture takes one value
  // and the reader sees just that.
  auto once = [&](bool buffered) -> json::Result<T> {
    json::TextReader r(text);
    T out{};
    json::Status s;
    if (buffered) {
      auto v = r.capture();
      if (!v) return std::unexpected(v.error());
      json::BufferReader b(*v);
      s = read(b, out);
    } else {
      s = read(r, out);
      if (s) s = r.finish();
    }
    if (!s) return std::unexpected(s.error());
    return out;
  };
  return {once(false), once(true)};
}

// Expects success both ways and equal results. After a failure it returns a default T, so the
// caller's own checks go on without touching an empty result.
template <class T, class Read>
T read_ok(const std::string& text, Read read) {
  auto [a, b] = read_both<T>(text, read);
  EXPECT_TRUE(a) << text << ": " << (a ? "" : a.error().message);
  EXPECT_TRUE(b) << text << " (buffered): " << (b ? "" : b.error().message);
  if (!a || !b) return T{};
  EXPECT_EQ(*a, *b) << text;
  return std::move(*a);
}

// Both ways must fail, and both messages must contain message_part. The default empty part is
// found in any string, so those cases check just that reading fails.
template <class T, class Read>
void read_fails(const std::string& text, Read read, std::string_view message_part = {}) {
  auto [a, b] = read_both<T>(text, read);
  ASSERT_FALSE(a) << text;
  ASSERT_FALSE(b) << text << " (buffered)";
  EXPECT_NE(a.error().message.find(message_part), std::string::npos) << a.error().message;
  EXPECT_NE(b.error().message.find(message_part), std::string::npos) << b.error().message;
}

const auto kConfig = [](json::TextCursor& c, Config& out) { return read_config(c, out); };
const auto kConfig2 = [](json::TextCursor& c, Config2& out) { return read_config2(c, out); };
const auto kSocks = [](json::TextCursor& c, std::optional<Socks5Server>& out) -> json::Status {
  return json::decode(c, out);
};

// Lets read_ok compare results by content: two null pointers are equal, and two pairs are equal if
// what they point to is. A null pointer stands for a null payload, which is distinct from a pair
// of default records.
struct Pair {
  std::unique_ptr<ConfigPair> p;
  bool operator==(const Pair& o) const { return (!p && !o.p) || (p && o.p && *p == *o.p); }
};
const auto kSync = [](json::TextCursor& c, Pair& out) -> json::Status {
  // Same entry points the message reader uses.
  if (c.buffered()) {
    auto v = c.capture();
    if (!v) return std::unexpected(v.error());
    auto r = read_sync_config_from_buffer(*v);
    if (!r) return std::unexpected(r.error());
    out.p = std::move(*r);
    return {};
  }
  // The cast holds because read_both passes just two kinds of cursor, and the buffered one has
  // been handled above.
  auto r = read_sync_config_from_json(static_cast<json::TextReader&>(c));
  if (!r) return std::unexpected(r.error());
  out.p = std::move(*r);
  return {};
};

}  // namespace

TEST(ConfigJson, WritesTheExampleByteForByte) {
  ConfigPair pair;
  pair.first.id = "234567891";
  pair.second.options["allow-websocket"] = "Y";
  std::string out = "{\"t\":\"SyncConfig\"";
  {
    json::Writer w(out);
    // The message writer has the envelope object open with "t" written.
    out.clear();
    w.begin_object();
    w.key("t");
    w.string("SyncConfig");
    // Adds the "c" key and its value to the object that is already open; opening and closing the
    // envelope is left to the caller.
    write_data_sync_config(w, &pair);
    w.end_object();
  }
  EXPECT_EQ(out,
            R"({"t":"SyncConfig","c":[{"id":"234567891","enc_id":"","password":"","salt":"","key_pair":[[],[]],)"
            R"("key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,)"
            R"("unlock_pin":"","trusted_devices":"","socks":null,"options":{"allow-websocket":"Y"}}]})");

  std::string req;
  json::Writer w(req);
  w.begin_object();
  w.key("t");
  w.string("SyncConfig");
  // A null pair is written as an explicit null rather than by leaving "c" out.
  write_data_sync_config(w, nullptr);
  w.end_object();
  EXPECT_EQ(req, R"({"t":"SyncConfig","c":null})");
}

TEST(ConfigJson, WritesFilledRecordsAndReadsThemBack) {
  ConfigPair pair;
  Config& c = pair.first;
  c.enc_id = "00x";
  // Covers the escaping rules: the quote, backslash, newline and control byte are escaped, while
  // the slash and the non-ASCII letter go out as they are.
  c.password = "p\"w\\\n\x01/é";
  c.salt = "s";
  c.key_pair = KeyPair({0, 1, 255}, {7});
  c.key_confirmed = true;
  c.keys_confirmed = {{"a", true}, {"b", false}};
  Config2& c2 = pair.second;
  c2.rendezvous_server = "rs:21116";
  c2.nat_type = -1;
  c2.serial = 2147483647;
  c2.unlock_pin = "1234";
  c2.trusted_devices = "00td";
  c2.socks = Socks5Server("socks5://h:1", "u", "pw");
  c2.options = {{"k", "v"}, {"e", ""}};

  std::string out;
  json::Writer w(out);
  write_config(w, c);
  // The unset id is left out entirely, while other empty fields are written out. Reading the
  // record back restores the empty id, so the round trip below still compares equal.
  EXPECT_EQ(out,
            R"({"enc_id":"00x","password":"p\"w\\\n\u0001/é","salt":"s","key_pair":[[0,1,255],[7]],)"
            R"("key_confirmed":true,"keys_confirmed":{"a":true,"b":false}})");
  std::string out2;
  json::Writer w2(out2);
  write_socks5_server(w2, c2.socks);
  EXPECT_EQ(out2, R"({"proxy":"socks5://h:1","username":"u","password":"pw"})");

  std::string text;
  json::Writer wp(text);
  wp.begin_array();
  write_config(wp, c);
  write_config2(wp, c2);
  wp.end_array();
  auto back = read_ok<Pair>(text, kSync);
  ASSERT_TRUE(back.p);
  EXPECT_EQ(*back.p, pair);
}

// A record may come as an object or as an array in field order. A short array leaves the remaining
// fields at their defaults, but an eighth element is an error because Config has seven fields.
TEST(ConfigJson, ConfigReadingTable) {
  EXPECT_EQ(read_ok<Config>("{}", kConfig), Config());
  EXPECT_EQ(read_ok<Config>(" [ ] ", kConfig), Config());
  Config three = read_ok<Config>(R"(["i","e","p"])", kConfig);
  EXPECT_EQ(three.id, "i");
  EXPECT_EQ(three.enc_id, "e");
  EXPECT_EQ(three.password, "p");
  EXPECT_EQ(three.salt, "");
  Config all = read_ok<Config>(R"(["i","e","p","s",[[1],[2]],true,{"k":true}])", kConfig);
  EXPECT_EQ(all.keys_confirmed, (std::map<std::string, bool>{{"k", true}}));
  read_fails<Config>(R"(["i","e","p","s",[[1],[2]],true,{},8])", kConfig);

  // A value of the wrong type is skipped as a whole and the field keeps its default, so the fields
  // after it are still read.
  EXPECT_EQ(read_ok<Config>(R"({"id":[1,2]})", kConfig).id, "");
  EXPECT_EQ(read_ok<Config>(R"({"id":{"a":"b"},"salt":"s"})", kConfig).salt, "s");
  EXPECT_EQ(read_ok<Config>(R"({"x":{"y":[1,{"z":[]}]},"id":"q","i\u0064x":1})", kConfig).id, "q");
  EXPECT_EQ(read_ok<Config>(R"({"i\u0064":"esc"})", kConfig).id, "esc");
  EXPECT_EQ(read_ok<Config>(R"({"ID":"x"})", kConfig).id, "");
  // A repeated field is an error even if both values are the same.
  read_fails<Config>(R"({"id":"a","id":"a"})", kConfig, "duplicate field `id`");

  // Any defect in the pair empties both halves instead of keeping the good one: 256 and -1 are no
  // bytes, 1.0 is no integer, and one or three lists do not make a pair. The salt behind it shows
  // that reading carries on in the right place.
  for (const char* kp : {R"("x")", "[[1]]", "[[1],[256]]", "[[1],[2],[3]]", "[[1],[-1]]", "[[1],[1.0]]", "null"}) {
    Config r = read_ok<Config>(std::string(R"({"key_pair":)") + kp + R"(,"salt":"s"})", kConfig);
    EXPECT_TRUE(r.key_pair.secret_key.empty() && r.key_pair.public_key.empty()) << kp;
    EXPECT_EQ(r.salt, "s");
  }
  EXPECT_EQ(read_ok<Config>(R"({"key_pair":[[1,2],[]]})", kConfig).key_pair, KeyPair({1, 2}, {}));
  // One value of the wrong type empties the whole map, but a repeated key inside it is allowed and
  // the last value wins, unlike a repeated record field.
  EXPECT_TRUE(read_ok<Config>(R"({"keys_confirmed":{"a":true,"b":1}})", kConfig).keys_confirmed.empty());
  EXPECT_EQ(read_ok<Config>(R"({"keys_confirmed":{"a":true,"a":false}})", kConfig).keys_confirmed.at("a"), false);
  EXPECT_FALSE(read_ok<Config>(R"({"key_confirmed":"true"})", kConfig).key_confirmed);
  EXPECT_TRUE(read_ok<Config>(R"({"key_confirmed":true})", kConfig).key_confirmed);

  for (const char* other : {"5", "\"x\"", "true", "null"}) read_fails<Config>(other, kConfig, "struct Config");
  // Malformed JSON inside a skipped or tolerated value.
  read_fails<Config>(R"({"x":[1,]})", kConfig);
  // Tolerance covers wrong types, not broken syntax: a value that will be thrown away still has to
  // be well-formed JSON.
  read_fails<Config>(R"({"id":[1,}})", kConfig);
  read_fails<Config>(R"({"key_pair":[[1],[2})", kConfig);
}

TEST(ConfigJson, Config2ReadingTable) {
  EXPECT_EQ(read_ok<Config2>("{}", kConfig2), Config2());
  EXPECT_EQ(read_ok<Config2>("[]", kConfig2), Config2());
  // The two large numbers lie one step outside the 32-bit range, 2147483647 to -2147483648. They
  // give 0 rather than being clamped or wrapped, and 1e2 is not accepted as 100.
  for (const char* n : {R"("5")", "2147483648", "1.5", "-2147483649", "null", "1e2", "-0"})
    EXPECT_EQ(read_ok<Config2>(std::string(R"({"nat_type":)") + n + "}", kConfig2).nat_type, 0) << n;
  EXPECT_EQ(read_ok<Config2>(R"({"nat_type":-1,"serial":-2147483648})", kConfig2).nat_type, -1);
  EXPECT_EQ(read_ok<Config2>(R"({"serial":-2147483648})", kConfig2).serial, -2147483648);
  EXPECT_TRUE(read_ok<Config2>(R"({"options":null})", kConfig2).options.empty());
  EXPECT_TRUE(read_ok<Config2>(R"({"options":{"a":"1","b":2}})", kConfig2).options.empty());
  EXPECT_EQ(read_ok<Config2>(R"({"options":{"a":"1","a":"2"}})", kConfig2).options, (OptionValues{{"a", "2"}}));

  // Null means no server, while an empty array or object means a server with empty fields. Within
  // the object a wrong type is tolerated, but a socks value that is itself of the wrong kind fails
  // the whole record.
  EXPECT_EQ(read_ok<Config2>(R"({"socks":null})", kConfig2).socks, std::nullopt);
  EXPECT_EQ(read_ok<Config2>(R"({"socks":[]})", kConfig2).socks, Socks5Server());
  EXPECT_EQ(read_ok<Config2>(R"({"socks":{}})", kConfig2).socks, Socks5Server());
  EXPECT_EQ(read_ok<Config2>(R"({"socks":{"proxy":5,"username":"u","x":[]}})", kConfig2).socks,
            Socks5Server("", "u", ""));
  EXPECT_EQ(read_ok<Config2>(R"({"socks":["p","u","w"]})", kConfig2).socks, Socks5Server("p", "u", "w"));
  read_fails<Config2>(R"({"socks":"x"})", kConfig2, "struct Socks5Server");
  read_fails<Config2>(R"({"socks":5})", kConfig2, "struct Socks5Server");
  read_fails<Config2>(R"({"socks":["p","u","w","x"]})", kConfig2);
  read_fails<Config2>(R"({"socks":{"proxy":"a","proxy":"b"}})", kConfig2, "duplicate field `proxy`");

  Config2 arr = read_ok<Config2>(R"(["rs",1,2,"pin","td",{"proxy":"p"},{"k":"v"}])", kConfig2);
  EXPECT_EQ(arr.rendezvous_server, "rs");
  EXPECT_EQ(arr.nat_type, 1);
  EXPECT_EQ(arr.serial, 2);
  EXPECT_EQ(arr.unlock_pin, "pin");
  EXPECT_EQ(arr.trusted_devices, "td");
  EXPECT_EQ(arr.socks, Socks5Server("p", "", ""));
  EXPECT_EQ(arr.options, (OptionValues{{"k", "v"}}));
  // With five elements the array ends before socks, which then stays unset. The next case does
  // supply a sixth element, and since it is a string the read fails.
  EXPECT_FALSE(read_ok<Config2>(R"(["rs",1,2,"pin","td"])", kConfig2).socks);
  read_fails<Config2>(R"(["rs",1,2,"pin","td","socks"])", kConfig2, "struct Socks5Server");
  read_fails<Config2>(R"(["rs",1,2,"pin","td",null,{},1])", kConfig2);
  read_fails<Config2>("1", kConfig2, "struct Config2");
}

TEST(ConfigJson, SocksPayloads) {
  EXPECT_EQ(read_ok<std::optional<Socks5Server>>("null", kSocks), std::nullopt);
  EXPECT_EQ(read_ok<std::optional<Socks5Server>>("{}", kSocks), Socks5Server());
  EXPECT_EQ(read_ok<std::optional<Socks5Server>>("[]", kSocks), Socks5Server());
  EXPECT_EQ(read_ok<std::optional<Socks5Server>>(R"({"password":"w","proxy":"p"})", kSocks),
            Socks5Server("p", "", "w"));
  read_fails<std::optional<Socks5Server>>(R"("p")", kSocks, "struct Socks5Server");
  read_fails<std::optional<Socks5Server>>(R"(["a","b","c","d"])", kSocks);

  // Named entry points.
  std::string text = R"({"proxy":"p"})";
  json::TextReader r(text);
  EXPECT_EQ(*read_socks5_server_from_json(r), Socks5Server("p", "", ""));
  // The first reader has used up its input, so capturing needs a fresh one over the same text. The
  // captured value can then be read several times.
  json::TextReader r2(text);
  auto v = r2.capture();
  EXPECT_EQ(*read_optional_socks5_server_from_buffer(*v), Socks5Server("p", "", ""));
  EXPECT_EQ(*read_socks5_server_from_buffer(*v), Socks5Server("p", "", ""));
  std::string null_text = "null";
  json::TextReader r3(null_text);
  auto nv = r3.capture();
  EXPECT_EQ(*read_optional_socks5_server_from_buffer(*nv), std::nullopt);
  // Null is acceptable just for the optional entry point; the plain one needs an actual server.
  EXPECT_FALSE(read_socks5_server_from_buffer(*nv));

  // The SocksWs pair: [socks or null, text].
  std::string ws = R"([{"proxy":"p"},"Y"])";
  json::TextReader r4(ws);
  ASSERT_TRUE(r4.begin_array());
  // Shared state with the array reading: it says whether the next element is the first, and so
  // must start as true for each newly opened array.
  bool first = true;
  auto e = read_optional_socks5_server_from_json(r4, first);
  // Three layers are checked in turn: reading succeeded, the array had an element, and that
  // element was a server rather than null.
  ASSERT_TRUE(e && *e && **e);
  EXPECT_EQ((**e)->proxy, "p");
  std::string empty = "[]";
  json::TextReader r5(empty);
  ASSERT_TRUE(r5.begin_array());
  first = true;
  auto none = read_optional_socks5_server_from_json(r5, first);
  ASSERT_TRUE(none);
  // An array that ends early is no error here; the missing element is reported as an empty
  // optional, and the caller decides what that means.
  EXPECT_FALSE(*none);
}

// The payload is null or an array of exactly two records. Too few elements or an object gives the
// tuple message, while a bad element gives the message of the record it belongs to, so [5,{}]
// names Config.
TEST(ConfigJson, SyncConfigPayloads) {
  EXPECT_FALSE(read_ok<Pair>("null", kSync).p);
  auto both = read_ok<Pair>("[{},{}]", kSync);
  ASSERT_TRUE(both.p);
  EXPECT_EQ(*both.p, ConfigPair());
  read_fails<Pair>("[{}]", kSync, "a tuple of size 2");
  read_fails<Pair>("[]", kSync, "a tuple of size 2");
  read_fails<Pair>("[{},{},{}]", kSync);
  read_fails<Pair>("{}", kSync, "a tuple of size 2");
  read_fails<Pair>("[5,{}]", kSync, "struct Config");
  read_fails<Pair>(R"([{},{"socks":"x"}])", kSync, "struct Socks5Server");

  std::string text = R"([{"id":"1"},{"serial":4}])";
  json::TextReader r(text);
  // These entry points return the pair by value instead of through a pointer, and the text and
  // buffered forms must yield the same records.
  auto p = read_config_pair_from_json(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first.id, "1");
  json::TextReader r2(text);
  auto v = r2.capture();
  auto q = read_config_pair_from_buffer(*v);
  ASSERT_TRUE(q);
  EXPECT_EQ(*p, *q);
}
