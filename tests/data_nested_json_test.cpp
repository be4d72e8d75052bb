// Reading the enums nested in Data messages, from the text ("t" first) and
// from buffered content ("c" first), with their accepted forms and errors.
#include "ipc/messages/data_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::ipc::messages {
namespace {

using tactyl::key_names;

// What reading gives: the message written back, or "error: <message>".
std::string outcome(const std::string& text) {
  // Folds success and failure into one string so that a case can state either as plain text.
  // Written messages start with a brace, so they cannot be mistaken for the "error: " prefix.
  auto r = read_data_from_json(text);
  if (!r) return "error: " + r.error().message;
  return write_data(*r);
}
// The content is pasted in unchecked, which lets cases pass malformed JSON. With the tag already
// known, the reader can parse the content directly from the text.
std::string tfirst(const std::string& name, const std::string& content) {
  return "{\"t\":\"" + name + "\",\"c\":" + content + "}";
}
// Same message with the members swapped. The content arrives before its tag, so it has to be held
// in a general form first, and malformed JSON inside it fails at that stage, before the variant is
// known.
std::string cfirst(const std::string& name, const std::string& content) {
  return "{\"c\":" + content + ",\"t\":\"" + name + "\"}";
}

struct Case {
  // Name of the outer message, not of the enum nested in its content.
  std::string variant;
  std::string content;
  std::string text_outcome;    // "t" first: content read from the text
  std::string buffer_outcome;  // "c" first: content read buffered ("same" = as text)
};

// Runs each case through both member orders. The order varied here is that of the outer message
// only; a nested object written with "c" first is buffered in both runs, so such cases often
// expect "same".
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(tfirst(c.variant, c.content)), c.text_outcome) << c.content;
    // The word "same" is a marker and cannot clash with a real outcome, which starts with either a
    // brace or "error: ".
    const std::string& b = c.buffer_outcome == "same" ? c.text_outcome : c.buffer_outcome;
    EXPECT_EQ(outcome(cfirst(c.variant, c.content)), b) << c.content;
  }
}

// Quotes and joins the names in the order given, which must be the declaration order because the
// error message lists them that way.
std::string names_list(std::initializer_list<std::string_view> names) {
  std::string s;
  for (auto n : names) s += (s.empty() ? "`" : ", `") + std::string(n) + "`";
  return s;
}

TEST(DataNested, Keyboard) {
  const std::string seq = R"({"t":"Keyboard","c":{"t":"Sequence","c":"ab"}})";
  const std::string click = R"({"t":"Keyboard","c":{"t":"KeyClick","c":"Return"}})";
  const std::string up = R"({"t":"Keyboard","c":{"t":"KeyUp","c":"Alt"}})";
  // Positions follow the declaration order: Sequence is 0, KeyClick is 3, and 5 is the first
  // invalid one. They count as tags only in buffered content. A tag may also be a one-entry map,
  // whose value must be null in the text, while buffered content accepts an empty map too. An
  // extra third element also differs: the direct route stops after two and finds trailing
  // characters, the buffered one counts 3. KeyboardResponse has a name list of its own, so
  // GetKeyState is position 0 there and KeyDown is unknown.
  check({
      {"Keyboard", R"({"c":"ab","t":"Sequence"})", seq, "same"},
      {"Keyboard", R"([0,"ab"])", "error: invalid type: integer `0`, expected variant identifier", seq},
      {"Keyboard", R"([3,"Return"])", "error: invalid type: integer `3`, expected variant identifier", click},
      {"Keyboard", R"(["KeyClick","Return"])", click, "same"},
      {"Keyboard", R"([5,"ab"])", "error: invalid type: integer `5`, expected variant identifier",
       "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"Keyboard", R"({"t":"KeyDown"})", "error: missing field `c`", "same"},
      {"Keyboard", R"({"t":"Sequence"})", "error: missing field `c`", "same"},
      {"Keyboard", R"(["Sequence","ab",1])", "error: trailing characters",
       "error: invalid length 3, expected 2 elements in sequence"},
      {"Keyboard", R"(["KeyClick"])", "error: invalid length 1, expected adjacently tagged enum DataKeyboard", "same"},
      {"Keyboard", R"([])", "error: invalid length 0, expected adjacently tagged enum DataKeyboard", "same"},
      {"Keyboard", R"("Sequence")", "error: invalid type: string \"Sequence\", expected adjacently tagged enum DataKeyboard",
       "same"},
      {"Keyboard", R"({"c":"Alt","t":"KeyUp"})", up, "same"},
      {"Keyboard", R"({"t":"KeyUp","x":1,"c":"Alt"})", up, "same"},
      {"Keyboard", R"({"t":{"KeyUp":null},"c":"Alt"})", up, "same"},
      {"Keyboard", R"({"t":{"KeyUp":{}},"c":"Alt"})", "error: invalid type: map, expected unit", up},
      {"Keyboard", R"({"t":"Sequence","c":5})", "error: invalid type: integer `5`, expected a string", "same"},
      {"Keyboard", R"({"t":"Sequence","c":""})", R"({"t":"Keyboard","c":{"t":"Sequence","c":""}})", "same"},
      {"Keyboard", R"({"t":"sequence","c":""})",
       "error: unknown variant `sequence`, expected one of " +
           names_list({"Sequence", "KeyDown", "KeyUp", "KeyClick", "GetKeyState"}),
       "same"},
      {"KeyboardResponse", R"({"t":"GetKeyState","c":1})", "error: invalid type: integer `1`, expected a boolean",
       "same"},
      {"KeyboardResponse", R"({"t":"GetKeyState","c":null})", "error: invalid type: unit value, expected a boolean",
       "same"},
      {"KeyboardResponse", R"({"t":"KeyDown","c":true})", "error: unknown variant `KeyDown`, expected `GetKeyState`",
       "same"},
      {"KeyboardResponse", R"([0,true])", "error: invalid type: integer `0`, expected variant identifier",
       R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
      {"KeyboardResponse", R"([1,true])", "error: invalid type: integer `1`, expected variant identifier",
       "error: invalid value: integer `1`, expected variant index 0 <= i < 1"},
  });
}

TEST(DataNested, Key) {
  // Wraps a key as the content of KeyDown, giving the inner object that check then places in a
  // Keyboard message. as_msg builds the complete message expected after writing, so input spelling
  // and normal form can differ.
  auto key = [](const std::string& k) { return R"({"t":"KeyDown","c":)" + k + "}"; };
  auto as_msg = [](const std::string& k) { return R"({"t":"Keyboard","c":{"t":"KeyDown","c":)" + k + "}}"; };
  // The lookup is case sensitive, so "alt" is not Alt. The error names the entire key table, and
  // the loop builds that list from key_names to keep the two in step.
  std::string all = "error: unknown variant `alt`, expected one of ";
  for (size_t i = 0; i < key_names.size(); ++i) all += (i ? ", `" : "`") + std::string(key_names[i]) + "`";
  check({
      {"Keyboard", key(R"({"Raw":0})"), as_msg(R"({"Raw":0})"), "same"},
      {"Keyboard", key(R"({"Raw":65535})"), as_msg(R"({"Raw":65535})"), "same"},
      {"Keyboard", key(R"({"Raw":65536})"), "error: invalid value: integer `65536`, expected u16", "same"},
      {"Keyboard", key(R"({"Raw":-1})"), "error: invalid value: integer `-1`, expected u16", "same"},
      {"Keyboard", key(R"({"Raw":1.0})"), "error: invalid type: floating point `1.0`, expected u16", "same"},
      {"Keyboard", key(R"({"Raw":"5"})"), "error: invalid type: string \"5\", expected u16", "same"},
      {"Keyboard", key(R"("Raw")"), "error: invalid type: unit variant, expected newtype variant", "same"},
      {"Keyboard", key(R"("Layout")"), "error: invalid type: unit variant, expected newtype variant", "same"},
      {"Keyboard", key(R"({"Alt":null})"), as_msg(R"("Alt")"), "same"},
      {"Keyboard", key(R"({"Alt":{}})"), "error: invalid type: map, expected unit", as_msg(R"("Alt")")},
      {"Keyboard", key(R"({"Alt":1})"), "error: invalid type: integer `1`, expected unit", "same"},
      {"Keyboard", key(R"({"Alt":null,"End":null})"), "error: expected value",
       "error: invalid value: map, expected map with a single key"},
      {"Keyboard", key(R"({})"), "error: expected value", "error: invalid value: map, expected map with a single key"},
      {"Keyboard", key(R"({ })"), "error: expected value", "error: invalid value: map, expected map with a single key"},
      {"Keyboard", key(R"({1:null})"), "error: invalid type: integer `1`, expected variant identifier",
       "error: key must be a string"},
      {"Keyboard", key(R"({null:null})"), "error: invalid type: unit value, expected variant identifier",
       "error: key must be a string"},
      {"Keyboard", key(R"({["Alt"]:null})"), "error: invalid type: sequence, expected variant identifier",
       "error: key must be a string"},
      {"Keyboard", key(R"({Alt:null})"), "error: expected value", "error: key must be a string"},
      {"Keyboard", key("3"), "error: expected value", "error: invalid type: integer `3`, expected string or map"},
      {"Keyboard", key(R"(["Alt"])"), "error: expected value", "error: invalid type: sequence, expected string or map"},
      {"Keyboard", key(R"("alt")"), all, "same"},
      {"Keyboard", key(R"("\u0041lt")"), as_msg(R"("Alt")"), "same"},
      {"Keyboard", key(R"( { "Layout" : "a" } )"), as_msg(R"({"Layout":"a"})"), "same"},
      {"Keyboard", key(R"({"Layout":"\u00e9"})"), as_msg("{\"Layout\":\"\xC3\xA9\"}"), "same"},
      {"Keyboard", key(R"({"Layout":"\ud83d\ude00"})"), as_msg("{\"Layout\":\"\xF0\x9F\x98\x80\"}"), "same"},
      {"Keyboard", key(R"({"Layout":"\u0000"})"), as_msg(R"({"Layout":"\u0000"})"), "same"},
      {"Keyboard", key(R"({"Layout":""})"), "error: invalid value: string \"\", expected a character", "same"},
      {"Keyboard", key(R"({"Layout":"ab"})"), "error: invalid value: string \"ab\", expected a character", "same"},
      {"Keyboard", key(R"({"Layout":5})"), "error: invalid type: integer `5`, expected a character", "same"},
  });
}

TEST(DataNested, Mouse) {
  const std::string refresh = R"({"t":"Mouse","c":{"t":"Refresh"}})";
  // Button names in declaration order, as they appear in the unknown-variant message for Down.
  const std::string buttons = names_list(
      {"Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"});
  // Refresh has no content, so null or a missing "c" is accepted, yet the array form still needs
  // its second element. Coordinates are i32: both limits are read and 2147483648 is refused. For
  // MoveTo with three numbers the outcome depends on the route, but the case with the inner "c"
  // first gives the counted error in both runs because the inner object is buffered either way.
  // Position 2 is Down, and the 8 variants make 7 the last valid position.
  check({
      {"Mouse", R"({"t":"Refresh"})", refresh, "same"},
      {"Mouse", R"({"t":"Refresh","c":null})", refresh, "same"},
      {"Mouse", R"({"c":null,"t":"Refresh"})", refresh, "same"},
      {"Mouse", R"({"t":"Refresh","c":{}})", "error: invalid type: map, expected unit variant DataMouse::Refresh",
       "same"},
      {"Mouse", R"(["Refresh"])", "error: invalid length 1, expected adjacently tagged enum DataMouse", "same"},
      {"Mouse", R"(["Refresh",null])", refresh, "same"},
      {"Mouse", R"({"t":"Click"})", "error: missing field `c`", "same"},
      {"Mouse", R"({"t":"MoveTo","c":[-2147483648,2147483647]})",
       R"({"t":"Mouse","c":{"t":"MoveTo","c":[-2147483648,2147483647]}})", "same"},
      {"Mouse", R"({"t":"MoveTo","c":[2147483648,0]})", "error: invalid value: integer `2147483648`, expected i32",
       "same"},
      {"Mouse", R"({"t":"MoveTo","c":[1.5,0]})", "error: invalid type: floating point `1.5`, expected i32", "same"},
      {"Mouse", R"({"t":"MoveTo","c":[1]})",
       "error: invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements", "same"},
      {"Mouse", R"({"t":"MoveTo","c":[]})",
       "error: invalid length 0, expected tuple variant DataMouse::MoveTo with 2 elements", "same"},
      {"Mouse", R"({"t":"MoveTo","c":[1,2,3]})", "error: trailing characters",
       "error: invalid length 3, expected 2 elements in sequence"},
      {"Mouse", R"({"c":[1,2,3],"t":"MoveTo"})", "error: invalid length 3, expected 2 elements in sequence", "same"},
      {"Mouse", R"({"t":"MoveRelative","c":{"x":1}})",
       "error: invalid type: map, expected tuple variant DataMouse::MoveRelative", "same"},
      {"Mouse", R"({"t":"ScrollY","c":"1"})", "error: invalid type: string \"1\", expected i32", "same"},
      {"Mouse", R"({"t":"Down","c":{"Left":null}})", R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})", "same"},
      {"Mouse", R"({"t":"Down","c":{"Left":{}}})", "error: invalid type: map, expected unit",
       R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
      {"Mouse", R"({"t":"Down","c":"left"})", "error: unknown variant `left`, expected one of " + buttons, "same"},
      {"Mouse", R"({"t":"Down","c":0})", "error: expected value",
       "error: invalid type: integer `0`, expected string or map"},
      {"Mouse", R"([2,"Middle"])", "error: invalid type: integer `2`, expected variant identifier",
       R"({"t":"Mouse","c":{"t":"Down","c":"Middle"}})"},
      {"Mouse", R"([8,null])", "error: invalid type: integer `8`, expected variant identifier",
       "error: invalid value: integer `8`, expected variant index 0 <= i < 8"},
  });
}

TEST(DataNested, Control) {
  // Members in the order the writer uses. The first case below supplies them reversed and must
  // come back as this text.
  const std::string res = R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})";
  // Shared by the array and map-tag cases, so that those differ only in how the variant is named.
  const std::string body = R"({"minx":1,"maxx":2,"miny":3,"maxy":4})";
  // Resolution is the only variant, so position 0 is the sole valid number, and only when
  // buffered. Its content must be an object: four numbers in an array are refused even though
  // there are four members. Unknown members such as z are skipped, but the four known ones are
  // required, and a repeated minx is reported before the absent ones.
  check({
      {"Control", R"({"c":{"maxy":4,"miny":3,"maxx":2,"minx":1},"t":"Resolution"})", res, "same"},
      {"Control", R"({"t":"Resolution"})", "error: missing field `c`", "same"},
      {"Control", R"(["Resolution",)" + body + "]", res, "same"},
      {"Control", "[0," + body + "]", "error: invalid type: integer `0`, expected variant identifier", res},
      {"Control", "[1," + body + "]", "error: invalid type: integer `1`, expected variant identifier",
       "error: invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"Control", R"({"t":{"Resolution":{}},"c":)" + body + "}", "error: invalid type: map, expected unit", res},
      {"Control", R"({"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3}})", "error: missing field `maxy`", "same"},
      {"Control", R"({"t":"Resolution","c":[1,2,3,4]})",
       "error: invalid type: sequence, expected struct variant DataControl::Resolution", "same"},
      {"Control", R"({"t":"resolution","c":{}})", "error: unknown variant `resolution`, expected `Resolution`", "same"},
      {"Control", R"({"t":"Resolution","c":{"minx":2147483648,"maxx":2,"miny":3,"maxy":4}})",
       "error: invalid value: integer `2147483648`, expected i32", "same"},
      {"Control", R"({"t":"Resolution","c":{"minx":-2147483648,"maxx":2,"miny":3,"maxy":4,"z":[]}})",
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":-2147483648,"maxx":2,"miny":3,"maxy":4}}})", "same"},
      {"Control", R"({"t":"Resolution","c":{"minx":1,"minx":2}})", "error: duplicate field `minx`", "same"},
  });
}

TEST(DataNested, PortableService) {
  // Bytes followed by a signed number. The pair holds the largest byte, 255, and a negative value.
  const std::string pointer = R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[255],-1]}})";
  // ConnCount has optional content, so leaving out "c" equals null and null is written back,
  // whereas AuthResult and Key require it. A negative count is an integer outside usize and gives
  // a value error, while 1.5 is the wrong type. The Mouse cases show that elements are checked
  // left to right and the length last: a bad first element is named at once, 5 elements fail when
  // the sixth is asked for, and a seventh is noticed only after six were read. Position 7 is Key,
  // and 11 is one past the end.
  check({
      {"DataPortableService", R"({"t":"Ping","c":null})", R"({"t":"DataPortableService","c":{"t":"Ping"}})", "same"},
      {"DataPortableService", R"({"t":"Ping","c":0})",
       "error: invalid type: integer `0`, expected unit variant DataPortableService::Ping", "same"},
      {"DataPortableService", R"({"t":"ConnCount"})",
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})", "same"},
      {"DataPortableService", R"({"t":"ConnCount","c":-1})", "error: invalid value: integer `-1`, expected usize",
       "same"},
      {"DataPortableService", R"({"t":"ConnCount","c":1.5})",
       "error: invalid type: floating point `1.5`, expected usize", "same"},
      {"DataPortableService", R"({"t":"AuthResult"})", "error: missing field `c`", "same"},
      {"DataPortableService", R"({"t":"Key"})", "error: missing field `c`", "same"},
      {"DataPortableService", R"({"t":"Pointer","c":[[255],-1]})", pointer, "same"},
      {"DataPortableService", R"({"c":[[255],-1],"t":"Pointer"})", pointer, "same"},
      {"DataPortableService", R"({"t":"Pointer","c":[[255],-1,0]})", "error: trailing characters",
       "error: invalid length 3, expected 2 elements in sequence"},
      {"DataPortableService", R"({"t":"Mouse","c":[[1],-3,"x",7,true]})",
       "error: invalid length 5, expected a tuple of size 6", "same"},
      {"DataPortableService", R"({"t":"Mouse","c":[[1],-3,"x",-1,true,false]})",
       "error: invalid value: integer `-1`, expected u32", "same"},
      {"DataPortableService", R"({"t":"Mouse","c":["x",-3,"x",1,true,false]})",
       "error: invalid type: string \"x\", expected a sequence", "same"},
      {"DataPortableService", R"({"t":"Mouse","c":[[1],-3,"x",1,true,false,0]})", "error: trailing characters",
       "error: invalid length 7, expected 6 elements in sequence"},
      {"DataPortableService", R"([7,[1,2]])", "error: invalid type: integer `7`, expected variant identifier",
       R"({"t":"DataPortableService","c":{"t":"Key","c":[1,2]}})"},
      {"DataPortableService", R"([11,null])", "error: invalid type: integer `11`, expected variant identifier",
       "error: invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"DataPortableService", R"({"t":"ping"})",
       "error: unknown variant `ping`, expected one of " +
           names_list({"Ping", "Pong", "AuthToken", "AuthResult", "ConnCount", "Mouse", "Pointer", "Key",
                       "RequestStart", "WillClose", "CmShowElevation"}),
       "same"},
  });
}

TEST(DataNested, PrivacyModeState) {
  // Expected message for a state with the fixed values 7 and "x" around it, written without "c"
  // because the states carry no content.
  auto msg = [](const std::string& state) {
    return R"({"t":"PrivacyModeState","c":[7,{"t":")" + state + R"("},"x"]})";
  };
  // The state sits one level deeper, inside a tuple of three, and the route chosen for the outer
  // message still decides how it is read. Position 1 therefore means OffByPeer only in the
  // buffered runs. A numeric tag in object form, {"t":1}, is refused in both routes; only the
  // array form takes a position. The tuple is strict about its length: two elements are too few,
  // and a fourth is trailing text or a count error depending on the route.
  check({
      {"PrivacyModeState", R"([7,{"t":"OffByPeer"},"x"])", msg("OffByPeer"), "same"},
      {"PrivacyModeState", R"([7,{"t":"OffByPeer","c":null},"x"])", msg("OffByPeer"), "same"},
      {"PrivacyModeState", R"([7,{"c":null,"t":"OffSucceeded"},"x"])", msg("OffSucceeded"), "same"},
      {"PrivacyModeState", R"([7,["OffByPeer",null],"x"])", msg("OffByPeer"), "same"},
      {"PrivacyModeState", R"([7,[1,null],"x"])", "error: invalid type: integer `1`, expected variant identifier",
       msg("OffByPeer")},
      {"PrivacyModeState", R"([7,{"t":{"OffByPeer":{}}},"x"])", "error: invalid type: map, expected unit",
       msg("OffByPeer")},
      {"PrivacyModeState", R"([7,[3,null],"x"])", "error: invalid type: integer `3`, expected variant identifier",
       "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"PrivacyModeState", R"([7,{"t":"OffByPeer","c":0},"x"])",
       "error: invalid type: integer `0`, expected unit variant PrivacyModeState::OffByPeer", "same"},
      {"PrivacyModeState", R"([7,{"t":"OffSucceeded","c":{}},"x"])",
       "error: invalid type: map, expected unit variant PrivacyModeState::OffSucceeded", "same"},
      {"PrivacyModeState", R"([7,{"t":1},"x"])", "error: expected value",
       "error: invalid type: integer `1`, expected string or map"},
      {"PrivacyModeState", R"([7,{"t":"OffByPeer"}])", "error: invalid length 2, expected a tuple of size 3", "same"},
      {"PrivacyModeState", R"([7,["OffSucceeded"],"x"])",
       "error: invalid length 1, expected adjacently tagged enum PrivacyModeState", "same"},
      {"PrivacyModeState", R"([2147483648,{"t":"OffByPeer"},"x"])",
       "error: invalid value: integer `2147483648`, expected i32", "same"},
      {"PrivacyModeState", R"([7,{"t":"OffByPeer"},"x",1])", "error: trailing characters",
       "error: invalid length 4, expected 3 elements in sequence"},
      {"PrivacyModeState", R"({"a":1})", "error: invalid type: map, expected a tuple of size 3", "same"},
      {"PrivacyModeState", R"([7,{"t":"offbypeer"},"x"])",
       "error: unknown variant `offbypeer`, expected one of " + names_list({"OffSucceeded", "OffByPeer", "OffUnknown"}),
       "same"},
  });
}

TEST(DataNested, Whiteboard) {
  // Pairs the id w1 with a Cursor event. The record is pasted in as given, so cases can pass an
  // object, an array or something invalid.
  auto cursor = [](const std::string& record) { return R"(["w1",{"t":"Cursor","c":)" + record + "}]"; };
  auto msg = [&](const std::string& record) { return R"({"t":"Whiteboard","c":)" + cursor(record) + "}"; };
  // Expected text for a given x. Its y is 0.0 although in_x supplies 0, because a float is written
  // with a fraction even when it was read from an integer.
  auto xy = [&](const std::string& x) {
    return msg(R"({"x":)" + x + R"(,"y":0.0,"argb":0,"btns":0,"text":""})");
  };
  // Varies only x, keeping the other four members valid, so a failure points at the number
  // conversion.
  auto in_x = [&](const std::string& x) { return cursor(R"({"x":)" + x + R"(,"y":0,"argb":0,"btns":0,"text":""})"); };
  const std::string exit = R"({"t":"Whiteboard","c":["w1",{"t":"Exit"}]})";
  // Coordinates are float32. 16777217 is 2^24 + 1, halfway between two floats, and goes to the
  // even one, 16777216. Around 2^60 floats are 2^37 apart, so 2^60 + 2^36 + 1 lies just past the
  // midpoint and rounds up. Plain decimals are used up to 1e12 and down to 0.000001, exponents
  // beyond. Values past the float32 range are read but written as null, and null itself is refused
  // as input. Cursor also accepts an array of its five members in order, unlike the struct
  // variants of a message.
  check({
      {"Whiteboard", in_x("1"), xy("1.0"), "same"},
      {"Whiteboard", in_x("0.1"), xy("0.1"), "same"},
      {"Whiteboard", in_x("100"), xy("100.0"), "same"},
      {"Whiteboard", in_x("1e12"), xy("1000000000000.0"), "same"},
      {"Whiteboard", in_x("1e13"), xy("1e13"), "same"},
      {"Whiteboard", in_x("0.000001"), xy("0.000001"), "same"},
      {"Whiteboard", in_x("0.0000001"), xy("1e-7"), "same"},
      {"Whiteboard", in_x("3.4028235e38"), xy("3.4028235e38"), "same"},
      {"Whiteboard", in_x("-0.0"), xy("-0.0"), "same"},
      {"Whiteboard", in_x("16777217"), xy("16777216.0"), "same"},
      // Nearest float32 of the integer itself, not of its nearest double
      // (2^60 + 2^36, a float32 midpoint that would round down to 2^60).
      {"Whiteboard", in_x("1152921573326323713"), xy("1.1529216e18"), "same"},
      {"Whiteboard", in_x("-1152921573326323713"), xy("-1.1529216e18"), "same"},
      {"Whiteboard", in_x("18446744073709551615"), xy("1.8446744e19"), "same"},
      {"Whiteboard", in_x("1e39"), xy("null"), "same"},
      {"Whiteboard", in_x("-1e300"), xy("null"), "same"},
      {"Whiteboard", in_x("null"), "error: invalid type: unit value, expected f32", "same"},
      {"Whiteboard", R"(["w1",{"t":"Exit"}])", exit, "same"},
      {"Whiteboard", R"(["w1",{"t":"Exit","c":null}])", exit, "same"},
      {"Whiteboard", R"(["w1",{"t":"Clear","c":1}])",
       "error: invalid type: integer `1`, expected unit variant CustomEvent::Clear", "same"},
      {"Whiteboard", R"(["w1",{"t":"Cursor"}])", "error: missing field `c`", "same"},
      {"Whiteboard", R"(["w1",[2,null]])", "error: invalid type: integer `2`, expected variant identifier", exit},
      {"Whiteboard", R"(["w1",[3,null]])", "error: invalid type: integer `3`, expected variant identifier",
       "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"Whiteboard", cursor(R"({"x":1,"y":2,"argb":3,"text":""})"), "error: missing field `btns`", "same"},
      {"Whiteboard", cursor(R"({"x":1,"x":2})"), "error: duplicate field `x`", "same"},
      {"Whiteboard", cursor(R"({"z":[1],"x":1,"y":2,"argb":4294967295,"btns":-2147483648,"text":"t"})"),
       msg(R"({"x":1.0,"y":2.0,"argb":4294967295,"btns":-2147483648,"text":"t"})"), "same"},
      {"Whiteboard", cursor(R"([1,2,4278190335,-1,"hi"])"),
       msg(R"({"x":1.0,"y":2.0,"argb":4278190335,"btns":-1,"text":"hi"})"), "same"},
      {"Whiteboard", cursor(R"([1,2,4278190335,-1])"), "error: invalid length 4, expected struct Cursor with 5 elements",
       "same"},
      {"Whiteboard", cursor(R"([1,2,4278190335,-1,"hi",0])"), "error: trailing characters",
       "error: invalid length 6, expected 5 elements in sequence"},
      {"Whiteboard", cursor(R"("x")"), "error: invalid type: string \"x\", expected struct Cursor", "same"},
      {"Whiteboard", cursor(R"({"x":1,"y":2,"argb":-1,"btns":0,"text":""})"),
       "error: invalid value: integer `-1`, expected u32", "same"},
      {"Whiteboard", cursor(R"({"x":1,"y":2,"argb":0,"btns":2147483648,"text":""})"),
       "error: invalid value: integer `2147483648`, expected i32", "same"},
      {"Whiteboard", R"(["w1"])", "error: invalid length 1, expected a tuple of size 2", "same"},
      {"Whiteboard", R"({"t":"Exit"})", "error: invalid type: map, expected a tuple of size 2", "same"},
      {"Whiteboard", R"(["w1",{"t":"Draw"}])",
       "error: unknown variant `Draw`, expected one of `Cursor`, `Clear`, `Exit`", "same"},
  });
}

// The limit guards how deep the reader goes, and it applies to values that are skipped or buffered
// as well as to those that are kept.
TEST(DataNested, NestingLimitCountsEveryLevel) {
  // Gives that many arrays inside each other; nested(3) is [[[]]].
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The message object is the first level.
  EXPECT_EQ(outcome(R"({"t":"Close","x":)" + nested(126) + "}"), R"({"t":"Close"})");
  // The object is level 1, so 126 arrays make 127 levels and pass, while 127 arrays make 128 and
  // fail. The member x is unknown and would be ignored, yet its depth still counts.
  EXPECT_EQ(outcome(R"({"t":"Close","x":)" + nested(127) + "}"), "error: recursion limit exceeded");
  // Buffering counts levels in the same way, and the error comes before the tag has been reached.
  EXPECT_EQ(outcome(R"({"c":)" + nested(127) + R"(,"t":"Close"})"), "error: recursion limit exceeded");
  // At 126 arrays the depth is accepted and the content is then checked by type.
  // RemoveTrustedDevices holds a list of byte lists, so the third array stands where a single byte
  // belongs. Getting this error instead of the limit error proves that buffering went through.
  EXPECT_EQ(outcome(R"({"c":)" + nested(126) + R"(,"t":"RemoveTrustedDevices"})"),
            "error: invalid type: sequence, expected u8");
}

}  // namespace
}  // namespace corvane::ipc::messages
