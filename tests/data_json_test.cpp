/*
 * Checks that Data messages become exact JSON text and that the text reads back to equal values.
 * The writer is held to sample texts first, and the reader then gets the same samples in several
 * layouts, followed by inputs that must fail with an exact message. The order of the two members
 * matters: with "t" first the content is parsed straight from the text, while with "c" first it is
 * buffered until the tag is known, and the two routes accept and report slightly different things.
 * Many cases therefore come in both orders.
 */
#include "data_samples.hpp"
#include "ipc/messages/data_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace corvane::ipc::messages {
namespace {

using tactyl::Key;
using tactyl::key_names;
using tactyl::KeyKind;
using vyx_common::json::SharedBytes;

TEST(DataWrite, SamplesAreWrittenExactly) {
  // Collects the variant index of each sample. Duplicates collapse in the set, so its size reaches
  // data_variant_count only when each message has at least one sample. A new message without a
  // sample fails here even though the samples present are written correctly.
  std::set<size_t> seen;
  for (const auto& s : test::samples()) {
    EXPECT_EQ(write_data(s.value), s.text);
    seen.insert(s.value.index());
  }
  EXPECT_EQ(seen.size(), data_variant_count);
}

// The table is looked up by variant index, so its order must match the order of the alternatives
// in Data. Checking positions 0, 18 and 58 catches a name or alternative inserted, removed or
// moved on one side only, since that shifts what follows it.
TEST(DataWrite, NameTableFollowsDeclarationOrder) {
  EXPECT_EQ(data_names[0], "Login");
  EXPECT_EQ(data_names[18], "SyncConfig");
  EXPECT_EQ(data_names[58], "ControlPermissionsRemoteModify");
  EXPECT_EQ(data_name(Data{data::SyncConfig{}}), "SyncConfig");
  EXPECT_EQ(Data{data::ControlPermissionsRemoteModify{}}.index(), 58u);
}

TEST(DataWrite, EveryUnitKeyIsItsBareName) {
  // KeyKind values 0 to 79 are the keys without a value, and each shares its number with its entry
  // in key_names. Putting a kind that carries a value into that range would break both the cast
  // and the expected text.
  for (size_t i = 0; i < 80; ++i) {
    DataKeyboard kb{std::in_place_type<data_keyboard::KeyDown>, Key::unit(static_cast<KeyKind>(i))};
    Data d{std::in_place_type<data::Keyboard>, std::move(kb)};
    EXPECT_EQ(write_data(d), R"({"t":"Keyboard","c":{"t":"KeyDown","c":")" +
                                 std::string(key_names[i]) + "\"}}");
  }
}

TEST(DataWrite, LayoutKeysAreEscapedAndUtf8) {
  struct Case {
    char32_t c;
    std::string want;
  } cases[] = {{U'"', R"({"Layout":"\""})"},
               {U'\\', R"({"Layout":"\\"})"},
               {U'\0', R"({"Layout":"\u0000"})"},
               {U'\u00e9', "{\"Layout\":\"\xC3\xA9\"}"},
               {U'\U0001F600', "{\"Layout\":\"\xF0\x9F\x98\x80\"}"}};
  for (const auto& c : cases) {
    Data d = data::Keyboard{data_keyboard::KeyClick{Key::layout(c.c)}};
    EXPECT_EQ(write_data(d), R"({"t":"Keyboard","c":{"t":"KeyClick","c":)" + c.want + "}}");
  }
}

}  // namespace
}  // namespace corvane::ipc::messages

namespace corvane::ipc::messages {
namespace {

// The written text {"t":"Name","c":CONTENT} split into name and content.
struct Split {
  std::string name;
  // Raw JSON text of the content, or nullopt when the message was written without a "c" member.
  std::optional<std::string> content;
};
// Works only on the writer's own layout: no spaces, "t" first, and a name without escapes. The
// prefix up to the name is 6 characters long, so the search for the closing quote starts there.
Split split(const std::string& text) {
  auto q = text.find('"', 6);
  Split s{text.substr(6, q - 6), std::nullopt};
  // The separator is 5 characters, so content starts at q + 6, and the final brace is dropped. For
  // {"t":"Theme","c":"a"} the size is 21 and q is 11, which gives substr(17, 3), the text "a" with
  // its quotes.
  if (text.compare(q + 1, 5, ",\"c\":") == 0) s.content = text.substr(q + 6, text.size() - q - 7);
  return s;
}

TEST(DataRead, EverySampleRoundTripsInEveryForm) {
  for (const auto& s : test::samples()) {
    auto parts = split(s.text);
    // A message written without content still needs something in the content-first and array
    // forms. Null serves there, because the reader takes it as the content of a unit variant.
    std::string content = parts.content.value_or("null");
    // The four forms are the written text, content before tag (the buffered route), a two-element
    // array, and an object with unknown members and outer whitespace. The last one shows that
    // unknown members are skipped wherever they stand, even when their values are nested.
    std::vector<std::string> forms = {
        s.text,
        "{\"c\":" + content + ",\"t\":\"" + parts.name + "\"}",
        "[\"" + parts.name + "\"," + content + "]",
        " {\"x\":[1,{\"y\":null}],\"t\":\"" + parts.name + "\",\"c\":" + content + ",\"z\":0} \n",
    };
    for (const auto& f : forms) {
      auto r = read_data_from_json(f);
      ASSERT_TRUE(r) << f << ": " << r.error().message;
      EXPECT_TRUE(*r == s.value) << f;
      // Writing the value again must give the sample text whichever form was read, so the accepted
      // layouts all reduce to one output.
      EXPECT_EQ(write_data(*r), s.text) << f;
    }
  }
}

}  // namespace
}  // namespace corvane::ipc::messages

namespace corvane::ipc::messages {
namespace {

// Builds the list of expected names from data_names itself, so the unknown-variant messages follow
// the table when a message is added.
std::string all_data_names() {
  std::string s;
  for (auto n : data_names) {
    if (!s.empty()) s += ", ";
    s += "`" + std::string(n) + "`";
  }
  return s;
}

// Success gives the marker "<read>", which matches no expected message. Input that is wrongly
// accepted then shows up as a plain string mismatch.
std::string error_of(std::string_view text) {
  auto r = read_data_from_json(text);
  if (r) return "<read>";
  return r.error().message;
}

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(DataRead, TopLevelErrors) {
  // Tag names are case sensitive and must match in full. A missing tag is reported before anything
  // about the content, and a duplicate "c" before the content is checked against its variant. For
  // tuples in buffered content, too few elements names the variant, while too many is found after
  // reading and gives only the count: 4 values for SwitchSidesUuid yield "expected 3 elements in
  // sequence". The FS index 18 is the first one out of range, as valid indexes run from 0 to 17.
  const ErrorCase cases[] = {
      {R"({"t":"login"})", "unknown variant `login`, expected one of " + all_data_names()},
      {R"({"t":"Logi"})", "unknown variant `Logi`, expected one of " + all_data_names()},
      {R"({"t":"Theme"})", "missing field `c`"},
      {R"({"t":"Close"}x)", "trailing characters"},
      {R"({"c":null})", "missing field `t`"},
      {R"({})", "missing field `t`"},
      {R"({"c":5})", "missing field `t`"},
      {R"({"t":"Close","t":"Close"})", "duplicate field `t`"},
      {R"({"t":"Theme","c":"a","c":"b"})", "duplicate field `c`"},
      {R"({"c":1,"c":2,"t":"ClickTime"})", "duplicate field `c`"},
      {R"({"t":"Close","c":0})", "invalid type: integer `0`, expected unit variant Data::Close"},
      {R"({"t":"Close","c":{}})", "invalid type: map, expected unit variant Data::Close"},
      {R"({"c":{},"t":"Close"})", "invalid type: map, expected unit variant Data::Close"},
      {R"(["Close"])", "invalid length 1, expected adjacently tagged enum Data"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Data"},
      {R"([{"Close":null},null])", "invalid type: map, expected variant identifier"},
      {R"([18,null])", "invalid type: integer `18`, expected variant identifier"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum Data"},
      {R"({"t":"SwitchSidesUuid","c":["a","b"]})",
       "invalid length 2, expected tuple variant Data::SwitchSidesUuid with 3 elements"},
      {R"({"c":["a","b"],"t":"SwitchSidesUuid"})",
       "invalid length 2, expected tuple variant Data::SwitchSidesUuid with 3 elements"},
      {R"({"c":["a","b",true,1],"t":"SwitchSidesUuid"})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"c":["a","b",1],"t":"SwitchSidesUuid"})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"SwitchSidesUuid","c":"a"})",
       "invalid type: string \"a\", expected tuple variant Data::SwitchSidesUuid"},
      {R"({"t":"RawMessage","c":"ab"})", "invalid type: string \"ab\", expected a sequence"},
      {R"({"t":0})", "expected value"},
      {R"({"t":{"Close":null,"Test":null}})", "expected value"},
      {R"({"t":"Config","c":["a"]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"t":"SocksWs","c":[null]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"c":[null,"x",1],"t":"SocksWs"})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"SocksWs","c":[5,"x"]})", "invalid type: integer `5`, expected struct Socks5Server"},
      {R"({"t":"Options","c":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"t":"UserSid","c":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"ControllingSessionCount","c":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"t":"ClipboardFileEnabled"})", "missing field `c`"},
      {R"({"c":[18,{}],"t":"FS"})", "invalid value: integer `18`, expected variant index 0 <= i < 18"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(DataRead, AcceptedAlternativeForms) {
  // Each pair holds an input and the text written after reading it. A message with optional
  // content, such as SyncConfig, may omit "c" and is written back with null, while Close loses a
  // null it was given. Strings are accepted for the byte buffers of RemoveTrustedDevices, so "ab"
  // becomes [97,98]. In a string map the last duplicate key wins, unlike duplicate members of a
  // message. The file size 18446744073709551615 is the largest u64 and must not pass through a
  // double.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"t":"Close","c":null})", R"({"t":"Close"})"},
      {R"({"t":{"Close":null}})", R"({"t":"Close"})"},
      {R"({"c":null,"t":"Close"})", R"({"t":"Close"})"},
      {R"({"x":1,"t":"Test","y":[1,2]})", R"({"t":"Test"})"},
      {R"({"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})"},
      {R"({"c":null,"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})"},
      {"{\"t\":\"Close\"} \n", R"({"t":"Close"})"},
      {R"({"\u0074":"Close"})", R"({"t":"Close"})"},
      {R"({"t":"RemoveTrustedDevices","c":["ab",[1,2]]})", R"({"t":"RemoveTrustedDevices","c":[[97,98],[1,2]]})"},
      {R"({"c":["ab",[1,2]],"t":"RemoveTrustedDevices"})", R"({"t":"RemoveTrustedDevices","c":[[97,98],[1,2]]})"},
      {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"data":[1,2,3],"compressed":true,"conn_id":3}})",
       R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})"},
      {R"({"c":{"id":1,"file_num":2,"compressed":true,"conn_id":3,"data":[1,2,3]},"t":"FileBlockFromCM"})",
       R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})"},
      {R"({"c":{"other":[1,2],"text":"service"},"t":"ChatMessage"})", R"({"t":"ChatMessage","c":{"text":"service"}})"},
      {R"({"t":"ChatMessage","c":{"text":"hi","extra":0}})", R"({"t":"ChatMessage","c":{"text":"hi"}})"},
      {R"({"t":"Options","c":{"a":"1","a":"2"}})", R"({"t":"Options","c":{"a":"2"}})"},
      {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551615,"is_resume":false,"conn_id":0}})",
       R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551615,"is_resume":false,"conn_id":0}})"},
  };
  for (const auto& [in, out] : cases) {
    auto r = read_data_from_json(in);
    ASSERT_TRUE(r) << in << ": " << r.error().message;
    EXPECT_EQ(write_data(*r), out) << in;
  }
}

// Buffered content may name an inner variant by its position, here 5 for NewWrite. The same
// content parsed directly from the text needs the name, so swapping "c" and "t" turns a valid
// message into an error.
TEST(DataRead, FsIndexFormOnlyInBufferedContent) {
  const std::string fs = R"([5,{"path":"/p","id":1,"file_num":0,"files":[],"overwrite_detection":false,"total_size":0,"conn_id":2}])";
  auto buffered = read_data_from_json(R"({"c":)" + fs + R"(,"t":"FS"})");
  ASSERT_TRUE(buffered) << buffered.error().message;
  auto* f = std::get_if<data::FsMessage>(&*buffered);
  // Stops the test before f is dereferenced, since get_if returns null when another alternative
  // was read.
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(std::holds_alternative<fs_job::NewWrite>(f->value));
  EXPECT_EQ(error_of(R"({"t":"FS","c":)" + fs + "}"), "invalid type: integer `5`, expected variant identifier");
}

TEST(DataRead, BlockBytesNeverTravelAndSharedBuffersStayWithTheirHolders) {
  SharedBytes block(Bytes{9, 9, 9});
  Data d = data::FileBlockFromCM{1, 2, block, true, 3};
  auto back = read_data_from_json(write_data(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<data::FileBlockFromCM>(*back).data.size(), 0u);
  // The block bytes are left out of the text, so the original can equal the copy only after its
  // own bytes are emptied. The comparison then covers the remaining members.
  std::get<data::FileBlockFromCM>(d).data = SharedBytes();
  EXPECT_TRUE(*back == d);

  SharedBytes held(Bytes{1, 2});
  {
    Data r = data::RemoveTrustedDevices{{held, held}};
    // Copies share one buffer: held itself plus the two list entries make 3 holders.
    EXPECT_EQ(held.use_count(), 3);
  }
  // Once the message is destroyed only held is left, and its bytes must be unchanged.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(held, SharedBytes(Bytes{1, 2}));
}

TEST(DataRead, LoginMembersInAnyOrderAndTheirErrors) {
  Data want = test::login_all_set();
  std::string text = write_data(want);
  // Listed in the order the writer uses, with the values login_all_set gives. The joined list is
  // compared with the written text below, so the order here matters.
  const std::vector<std::string> members = {
      R"("id":-7)", R"("is_file_transfer":true)", R"("is_view_camera":true)", R"("is_terminal":true)",
      R"("peer_id":"123456789")", R"("name":"Jo \"J\" \\")", R"("avatar":"a")", R"("authorized":true)",
      R"("port_forward":"127.0.0.1:22")", R"("keyboard":true)", R"("clipboard":true)", R"("audio":true)",
      R"("file":true)", R"("file_transfer_enabled":true)", R"("restart":true)", R"("recording":true)",
      R"("block_input":true)", R"("privacy_mode":true)", R"("from_switch":true)"};
  std::string in_order;
  for (const auto& m : members) in_order += (in_order.empty() ? "" : ",") + m;
  EXPECT_EQ(text, "{\"t\":\"Login\",\"c\":{" + in_order + "}}");
  ASSERT_EQ(members.size(), 19u);
  // Starting with an unknown member lets each later one be added with a leading comma, and also
  // tests that it is skipped.
  std::string reversed = "{\"t\":\"Login\",\"c\":{\"x\":[1,{}]";
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed += "," + *it;
  reversed += "}}";
  // The prefix {"t":"Login","c": is 17 characters, so substr starts at the content object and
  // leaves out the last outer brace. The second form thus carries the same members through the
  // buffered route.
  for (const auto& form : {reversed, "{\"c\":" + reversed.substr(17, reversed.size() - 18) + ",\"t\":\"Login\"}"}) {
    auto r = read_data_from_json(form);
    ASSERT_TRUE(r) << form << ": " << r.error().message;
    EXPECT_TRUE(*r == want);
  }

  // Members are checked as they arrive, and missing ones only at the end of the object. That is
  // why a lone bad keyboard value is reported as a type error and not as a missing id. A repeated
  // name fails before its second value is looked at, as the text member with 5 shows.
  const ErrorCase cases[] = {
      {R"({"t":"Login","c":{"id":1}})", "missing field `is_file_transfer`"},
      {R"({"t":"Login","c":[1,true]})", "invalid type: sequence, expected struct variant Data::Login"},
      {R"({"c":[1,true],"t":"Login"})", "invalid type: sequence, expected struct variant Data::Login"},
      {R"({"t":"Login","c":{"id":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"t":"Login","c":{"id":"5"}})", "invalid type: string \"5\", expected i32"},
      {R"({"t":"Login","c":{"id":5.0}})", "invalid type: floating point `5.0`, expected i32"},
      {R"({"c":{"keyboard":1},"t":"Login"})", "invalid type: integer `1`, expected a boolean"},
      {R"({"c":{"keyboard":null},"t":"Login"})", "invalid type: unit value, expected a boolean"},
      {R"({"t":"Login","c":{"name":"a","name":"b"}})", "duplicate field `name`"},
      {R"({"c":{"text":"a","text":5},"t":"ChatMessage"})", "duplicate field `text`"},
      {R"({"c":{},"t":"ChatMessage"})", "missing field `text`"},
      {R"({"c":["service"],"t":"ChatMessage"})", "invalid type: sequence, expected struct variant Data::ChatMessage"},
      {R"({"t":"FileDigestFromCM","c":{"file_size":-1}})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;

  // All members but peer_id and from_switch: the first missing one is named.
  std::string partial = "{\"t\":\"Login\",\"c\":{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].starts_with("\"peer_id\"") || members[i].starts_with("\"from_switch\"")) continue;
    // The text ends in an opening brace only before the first member, so that one gets no comma.
    partial += (partial.back() == '{' ? "" : ",") + members[i];
  }
  partial += "}}";
  EXPECT_EQ(error_of(partial), "missing field `peer_id`");
}

TEST(DataRead, FileOutcomes) {
  // Puts the result after a leading "c", so it is read from buffered content; text_with below puts
  // the same result in text that is parsed directly.
  auto with = [](std::string result) {
    return R"({"c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":)" + result +
           R"(},"t":"ReadJobInitResult"})";
  };
  auto text_with = [](std::string result) {
    return R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":)" +
           result + "}}";
  };
  // The result must be a map from Ok or Err to a value; a bare name lacks the value and is
  // refused. Both routes must agree on these messages. Bytes stop at 255, so 256 is out of range.
  const ErrorCase cases[] = {
      {R"("Ok")", "invalid type: unit variant, expected newtype variant"},
      {R"("Err")", "invalid type: unit variant, expected newtype variant"},
      {R"("Maybe")", "unknown variant `Maybe`, expected `Ok` or `Err`"},
      {R"({"ok":[1]})", "unknown variant `ok`, expected `Ok` or `Err`"},
      {R"({"Ok":"ab"})", "invalid type: string \"ab\", expected a sequence"},
      {R"({"Ok":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"Err":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(with(c.text)), c.message) << c.text;
    EXPECT_EQ(error_of(text_with(c.text)), c.message) << c.text;
  }
  // A buffered map is complete, so its size can be checked and reported. The direct route meets
  // the same two inputs below, where the test requires only that they fail and leaves the wording
  // open.
  EXPECT_EQ(error_of(with(R"({"Ok":[1],"Err":"x"})")), "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of(with(R"({})")), "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of(with("5")), "invalid type: integer `5`, expected string or map");
  EXPECT_NE(error_of(text_with(R"({"Ok":[1],"Err":"x"})")), "<read>");
  EXPECT_NE(error_of(text_with(R"({})")), "<read>");
}

}  // namespace
}  // namespace corvane::ipc::messages
