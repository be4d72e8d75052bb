// Sample messages with their exact written text, one or more per variant.
#pragma once

#include "ipc/messages/data.hpp"

#include <string>
#include <utility>
#include <vector>

namespace corvane::ipc::messages::test {

// The property test cuts `text` by position, so it must start with {"t": and, where content
// exists, have ,"c": right after the tag and one closing brace at the end. For
// {"t":"FS","c":{...}} the first ,"c": is at index 9, so substr(5, 4) yields "FS" with its quotes,
// and the rebuilt form is {"c":{...},"t":"FS"}. A space after a colon or comma would break that
// cut.
struct Sample {
  Data value;
  std::string text;
};

// Sets the Login members away from their defaults. Paired with the plain Login{} sample, where the
// flags are all false, it shows up a flag that is written or read as a constant.
inline Data login_all_set() {
  data::Login l;
  l.id = -7;
  l.is_file_transfer = l.is_view_camera = l.is_terminal = true;
  l.peer_id = "123456789";
  l.name = "Jo \"J\" \\";
  l.avatar = "a";
  l.authorized = true;
  l.port_forward = "127.0.0.1:22";
  // Chained assignment gives these flags one value, so the sample proves that they are carried but
  // cannot reveal two of them being swapped.
  l.keyboard = l.clipboard = l.audio = l.file = l.file_transfer_enabled = l.restart = true;
  l.recording = l.block_input = l.privacy_mode = l.from_switch = true;
  return l;
}

// Fills one member in each half of the pair and leaves the rest at their defaults. The text in
// samples() spells those defaults out, so changing a default in either struct means changing that
// text too.
inline data::SyncConfigPayload sync_pair() {
  data::SyncConfigPayload p;
  p.first.id = "234567891";
  p.second.options["allow-websocket"] = "Y";
  return p;
}

// Takes the bytes by value and moves them into the shared holder, so a sample can write shared({1,
// 2}) or shared({}) from a plain brace list.
inline vyx_common::json::SharedBytes shared(Bytes b) {
  return vyx_common::json::SharedBytes(std::move(b));
}

// Builds a fresh list on each call, in the order of the add calls. The property test walks it in
// that order with one fixed-seed generator, so adding, removing or moving a sample changes the
// random edits the later ones receive. A new variant needs a line here to be covered there, and
// one with optional content needs both its filled and its null form.
inline std::vector<Sample> samples() {
  using namespace data;
  namespace dps = data_portable_service;
  std::vector<Sample> s;
  // Taking Data by value lets a call pass a bare variant type, which converts on the way in. Both
  // arguments are then moved into the list.
  auto add = [&](Data d, std::string t) { s.push_back({std::move(d), std::move(t)}); };
  add(Login{},
      R"({"t":"Login","c":{"id":0,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,"peer_id":"","name":"","avatar":"","authorized":false,"port_forward":"","keyboard":false,"clipboard":false,"audio":false,"file":false,"file_transfer_enabled":false,"restart":false,"recording":false,"block_input":false,"privacy_mode":false,"from_switch":false}})");
  add(login_all_set(),
      R"({"t":"Login","c":{"id":-7,"is_file_transfer":true,"is_view_camera":true,"is_terminal":true,"peer_id":"123456789","name":"Jo \"J\" \\","avatar":"a","authorized":true,"port_forward":"127.0.0.1:22","keyboard":true,"clipboard":true,"audio":true,"file":true,"file_transfer_enabled":true,"restart":true,"recording":true,"block_input":true,"privacy_mode":true,"from_switch":true}})");
  add(ChatMessage{"hi"}, R"({"t":"ChatMessage","c":{"text":"hi"}})");
  add(ChatMessage{"q\"t\tu\x01\xC3\xA9/\\\n"},
      "{\"t\":\"ChatMessage\",\"c\":{\"text\":\"q\\\"t\\tu\\u0001\xC3\xA9/\\\\\\n\"}}");
  add(SwitchPermission{"file", true}, R"({"t":"SwitchPermission","c":{"name":"file","enabled":true}})");
  add(SystemInfo{"mac"}, R"({"t":"SystemInfo","c":"mac"})");
  // An absent optional still writes its "c" key, with null. Variants that carry nothing, such as
  // Authorize below, have no "c" key at all, and the two forms must not be mixed up.
  add(SystemInfo{}, R"({"t":"SystemInfo","c":null})");
  add(ClickTime{-5}, R"({"t":"ClickTime","c":-5})");
  // Both ends of the signed 64-bit range must survive digit for digit. Passing them through a
  // double would round 9223372036854775807 up to 9223372036854775808.
  add(MouseMoveTime{INT64_MAX}, R"({"t":"MouseMoveTime","c":9223372036854775807})");
  add(MouseMoveTime{INT64_MIN}, R"({"t":"MouseMoveTime","c":-9223372036854775808})");
  add(Authorize{}, R"({"t":"Authorize"})");
  add(Close{}, R"({"t":"Close"})");
  // The largest unsigned 32-bit value, which would come out as -1 if it went through a signed
  // 32-bit type.
  add(UserSid{4294967295u}, R"({"t":"UserSid","c":4294967295})");
  add(UserSid{}, R"({"t":"UserSid","c":null})");
  // A pair is written as a two-element array in member order, without names, so position alone
  // tells the number from the flag.
  add(OnlineStatus{std::pair<int64_t, bool>{-1, true}}, R"({"t":"OnlineStatus","c":[-1,true]})");
  add(OnlineStatus{}, R"({"t":"OnlineStatus","c":null})");
  // The tag is "Config" although the type is ConfigMessage. Here the missing value sits inside the
  // pair, so the array keeps its two places and holds null in the second, unlike a message whose
  // whole content is null.
  add(data::ConfigMessage{{"id", std::nullopt}}, R"({"t":"Config","c":["id",null]})");
  add(data::ConfigMessage{{"k", "v"}}, R"({"t":"Config","c":["k","v"]})");
  // An option set to the empty string stays in the object as "b":"". Dropping it would make the
  // decoded map differ from the original.
  add(Options{vyx_common::OptionValues{{"allow-websocket", "Y"}, {"b", ""}}},
      R"({"t":"Options","c":{"allow-websocket":"Y","b":""}})");
  // An empty map writes {} and the absent map on the next line writes null. These are two
  // different values and must decode back as such.
  add(Options{vyx_common::OptionValues{}}, R"({"t":"Options","c":{}})");
  add(Options{}, R"({"t":"Options","c":null})");
  add(NatType{-1}, R"({"t":"NatType","c":-1})");
  add(NatType{}, R"({"t":"NatType","c":null})");
  // Byte strings are written as arrays of numbers, not as text, and an empty one is [] and never
  // null.
  add(ConfirmedKey{std::pair<Bytes, Bytes>{{1, 2}, {}}}, R"({"t":"ConfirmedKey","c":[[1,2],[]]})");
  add(ConfirmedKey{}, R"({"t":"ConfirmedKey","c":null})");
  // 255 checks that bytes are written unsigned; as signed chars it would read -1.
  add(RawMessage{{1, 2, 255}}, R"({"t":"RawMessage","c":[1,2,255]})");
  add(RawMessage{}, R"({"t":"RawMessage","c":[]})");
  add(Socks{vyx_common::Socks5Server{"127.0.0.1:1080", "u", "p"}},
      R"({"t":"Socks","c":{"proxy":"127.0.0.1:1080","username":"u","password":"p"}})");
  add(Socks{}, R"({"t":"Socks","c":null})");
  // The content is itself a tagged message with its own "t" and "c". Only the outer tag is FS; the
  // inner one selects the file job.
  add(data::FsMessage{fs_job::CancelRead{1, 2}}, R"({"t":"FS","c":{"t":"CancelRead","c":{"id":1,"conn_id":2}}})");
  add(data::FsMessage{fs_job::ReadEmptyDirs{"/tmp", true}},
      R"({"t":"FS","c":{"t":"ReadEmptyDirs","c":{"dir":"/tmp","include_hidden":true}}})");
  add(Test{}, R"({"t":"Test"})");
  add(SyncConfig{}, R"({"t":"SyncConfig","c":null})");
  // The box leaves no mark in the text: the payload is written directly as an array of its two
  // halves. The first object shows the id set in sync_pair() with empty defaults around it, and
  // the second ends with the one option set there.
  add(SyncConfig{Box<SyncConfigPayload>(sync_pair())},
      R"({"t":"SyncConfig","c":[{"id":"234567891","enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{"allow-websocket":"Y"}}]})");
  add(ClipboardFileEnabled{true}, R"({"t":"ClipboardFileEnabled","c":true})");
  // The state in the middle of the triple is written as an object with a "t" key, not as a bare
  // string, unlike the pointer buttons further down.
  add(data::PrivacyModeStateMessage{{-1, messages::PrivacyModeState::OffByPeer, "x"}},
      R"({"t":"PrivacyModeState","c":[-1,{"t":"OffByPeer"},"x"]})");
  add(data::PrivacyModeStateMessage{{7, messages::PrivacyModeState::OffSucceeded, ""}},
      R"({"t":"PrivacyModeState","c":[7,{"t":"OffSucceeded"},""]})");
  add(data::PrivacyModeStateMessage{{0, messages::PrivacyModeState::OffUnknown, "k"}},
      R"({"t":"PrivacyModeState","c":[0,{"t":"OffUnknown"},"k"]})");
  add(TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})");
  add(Deployed{}, R"({"t":"Deployed"})");
  add(Keyboard{data_keyboard::Sequence{"hello"}},
      R"({"t":"Keyboard","c":{"t":"Sequence","c":"hello"}})");
  // A key without data of its own is written as its bare name. The Layout and Raw keys below carry
  // a value and become one-entry objects instead, such as {"Layout":"a"} with the character as a
  // string and {"Raw":56} with a number.
  add(Keyboard{data_keyboard::KeyDown{tactyl::Key::unit(tactyl::KeyKind::Shift)}},
      R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Shift"}})");
  add(Keyboard{data_keyboard::KeyClick{tactyl::Key::layout(U'a')}},
      R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"a"}}})");
  add(Keyboard{data_keyboard::KeyUp{tactyl::Key::raw(56)}},
      R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":56}}})");
  add(Keyboard{data_keyboard::GetKeyState{tactyl::Key::unit(tactyl::KeyKind::RWin)}},
      R"({"t":"Keyboard","c":{"t":"GetKeyState","c":"RWin"}})");
  add(KeyboardResponse{data_keyboard_response::GetKeyState{false}},
      R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":false}})");
  add(Mouse{data_mouse::MoveTo{{100, -20}}}, R"({"t":"Mouse","c":{"t":"MoveTo","c":[100,-20]}})");
  // The two ends of the signed 32-bit range, one per axis, so a narrowed or swapped coordinate
  // shows.
  add(Mouse{data_mouse::MoveRelative{{INT32_MIN, INT32_MAX}}},
      R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-2147483648,2147483647]}})");
  add(Mouse{data_mouse::Down{PointerButton::Left}}, R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})");
  add(Mouse{data_mouse::Up{PointerButton::ScrollRight}},
      R"({"t":"Mouse","c":{"t":"Up","c":"ScrollRight"}})");
  add(Mouse{data_mouse::Click{PointerButton::Right}}, R"({"t":"Mouse","c":{"t":"Click","c":"Right"}})");
  add(Mouse{data_mouse::ScrollX{-3}}, R"({"t":"Mouse","c":{"t":"ScrollX","c":-3}})");
  add(Mouse{data_mouse::ScrollY{4}}, R"({"t":"Mouse","c":{"t":"ScrollY","c":4}})");
  // Only the inner message lacks content here, so the outer "c" remains and holds just
  // {"t":"Refresh"}.
  add(Mouse{data_mouse::Refresh{}}, R"({"t":"Mouse","c":{"t":"Refresh"}})");
  // Four different values reveal a mix-up of members. Their order is minx, maxx, miny, maxy, so
  // both x bounds come before the y bounds.
  add(Control{data_control::Resolution{-1, 2, 3, 4}},
      R"({"t":"Control","c":{"t":"Resolution","c":{"minx":-1,"maxx":2,"miny":3,"maxy":4}}})");
  add(Theme{"dark"}, R"({"t":"Theme","c":"dark"})");
  // An empty string is still content and is written as "", neither null nor left out.
  add(Language{""}, R"({"t":"Language","c":""})");
  add(Empty{}, R"({"t":"Empty"})");
  add(Disconnected{}, R"({"t":"Disconnected"})");
  add(data::DataPortableServiceMessage{dps::Ping{}}, R"({"t":"DataPortableService","c":{"t":"Ping"}})");
  add(data::DataPortableServiceMessage{dps::Pong{}}, R"({"t":"DataPortableService","c":{"t":"Pong"}})");
  add(data::DataPortableServiceMessage{dps::AuthToken{"tok"}},
      R"({"t":"DataPortableService","c":{"t":"AuthToken","c":"tok"}})");
  add(data::DataPortableServiceMessage{dps::AuthResult{true}},
      R"({"t":"DataPortableService","c":{"t":"AuthResult","c":true}})");
  add(data::DataPortableServiceMessage{dps::ConnCount{}},
      R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})");
  // The largest unsigned 64-bit value does not fit a signed 64-bit integer. The property test also
  // splices in 18446744073709551616, one more than this.
  add(data::DataPortableServiceMessage{dps::ConnCount{UINT64_MAX}},
      R"({"t":"DataPortableService","c":{"t":"ConnCount","c":18446744073709551615}})");
  // Six members of mixed types are written as one array in which only position identifies them.
  add(data::DataPortableServiceMessage{dps::Mouse{{Bytes{1, 2}, -3, "x", 7u, true, false}}},
      R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1,2],-3,"x",7,true,false]}})");
  add(data::DataPortableServiceMessage{dps::Pointer{{Bytes{255}, -1}}},
      R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[255],-1]}})");
  // The written tag is "Key", not the type's name KeyMessage.
  add(data::DataPortableServiceMessage{dps::KeyMessage{{1, 2}}},
      R"({"t":"DataPortableService","c":{"t":"Key","c":[1,2]}})");
  add(data::DataPortableServiceMessage{dps::RequestStart{}},
      R"({"t":"DataPortableService","c":{"t":"RequestStart"}})");
  add(data::DataPortableServiceMessage{dps::WillClose{}},
      R"({"t":"DataPortableService","c":{"t":"WillClose"}})");
  add(data::DataPortableServiceMessage{dps::CmShowElevation{false}},
      R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":false}})");
  add(SwitchSidesRequest{"s"}, R"({"t":"SwitchSidesRequest","c":"s"})");
  // A missing last member keeps its place as null, so the array has three elements with or without
  // it.
  add(SwitchSidesUuid{{"a", "b", std::nullopt}}, R"({"t":"SwitchSidesUuid","c":["a","b",null]})");
  add(SwitchSidesUuid{{"a", "b", true}}, R"({"t":"SwitchSidesUuid","c":["a","b",true]})");
  add(SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})");
  add(UrlLink{"corvane://x"}, R"({"t":"UrlLink","c":"corvane://x"})");
  add(VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})");
  add(StartVoiceCall{}, R"({"t":"StartVoiceCall"})");
  add(VoiceCallResponse{true}, R"({"t":"VoiceCallResponse","c":true})");
  add(CloseVoiceCall{"r"}, R"({"t":"CloseVoiceCall","c":"r"})");
  add(FileTransferLog{{"a", "b"}}, R"({"t":"FileTransferLog","c":["a","b"]})");
  add(CmErr{"e"}, R"({"t":"CmErr","c":"e"})");
  // The result holds either a value or an error, written as an object with one entry: "Ok" with
  // the bytes or "Err" with the message.
  add(ReadJobInitResult{1, 2, true, 3, Bytes{1, 2}},
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[1,2]}}})");
  // Success with no bytes must stay {"Ok":[]}, distinct from the error case that follows.
  add(ReadJobInitResult{1, 2, false, 3, Bytes{}},
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Ok":[]}}})");
  add(ReadJobInitResult{0, 0, false, -1, std::unexpected(std::string("denied"))},
      R"({"t":"ReadJobInitResult","c":{"id":0,"file_num":0,"include_hidden":false,"conn_id":-1,"result":{"Err":"denied"}}})");
  // The third member, the byte buffer, has no entry in the text and is left empty here, so the
  // text still describes the whole value.
  add(FileBlockFromCM{1, 2, vyx_common::json::SharedBytes{}, true, 3},
      R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})");
  add(FileReadDone{3, 0, 7}, R"({"t":"FileReadDone","c":{"id":3,"file_num":0,"conn_id":7}})");
  add(FileReadError{1, 2, "gone", 3},
      R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"gone","conn_id":3}})");
  add(FileDigestFromCM{1, 2, UINT64_MAX, 0, true, -3},
      R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":18446744073709551615,"file_size":0,"is_resume":true,"conn_id":-3}})");
  add(AllFilesResult{1, 2, "/tmp/x", std::unexpected(std::string("x"))},
      R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/tmp/x","result":{"Err":"x"}}})");
  add(AllFilesResult{1, 2, "", Bytes{0}},
      R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"","result":{"Ok":[0]}}})");
  add(CheckHwcodec{}, R"({"t":"CheckHwcodec"})");
  add(VideoConnCount{3u}, R"({"t":"VideoConnCount","c":3})");
  add(VideoConnCount{}, R"({"t":"VideoConnCount","c":null})");
  add(WaylandScreencastRestoreToken{{"a", "b"}}, R"({"t":"WaylandScreencastRestoreToken","c":["a","b"]})");
  // The content is a string that happens to hold JSON. It is written escaped inside quotes and not
  // embedded as an object.
  add(HwCodecConfigMessage{"{\"e\":1}"}, R"({"t":"HwCodecConfig","c":"{\"e\":1}"})");
  add(HwCodecConfigMessage{}, R"({"t":"HwCodecConfig","c":null})");
  add(RemoveTrustedDevices{{shared({1, 2}), shared({})}}, R"({"t":"RemoveTrustedDevices","c":[[1,2],[]]})");
  add(RemoveTrustedDevices{}, R"({"t":"RemoveTrustedDevices","c":[]})");
  add(ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})");
  add(InstallOption{std::pair<std::string, std::string>{"a", "b"}}, R"({"t":"InstallOption","c":["a","b"]})");
  add(InstallOption{}, R"({"t":"InstallOption","c":null})");
  add(ControllingSessionCount{UINT64_MAX}, R"({"t":"ControllingSessionCount","c":18446744073709551615})");
  add(SocksWs{}, R"({"t":"SocksWs","c":null})");
  // Null inside the pair means no proxy server while the second string is still there. The line
  // above, with no payload at all, writes null for the whole content.
  add(SocksWs{Box<SocksWsPayload>({std::nullopt, "Y"})}, R"({"t":"SocksWs","c":[null,"Y"]})");
  add(SocksWs{Box<SocksWsPayload>({vyx_common::Socks5Server{"h:1", "", "pw"}, "N"})},
      R"({"t":"SocksWs","c":[{"proxy":"h:1","username":"","password":"pw"},"N"]})");
  // 10.5 and -2 are exact in binary, so the text has no rounding digits, and a whole float keeps
  // its ".0". The argb value 4278190335 lies above the signed 32-bit range and so needs an
  // unsigned type.
  add(Whiteboard{{"w1", Cursor{10.5f, -2.0f, 4278190335u, 1, ""}}},
      R"({"t":"Whiteboard","c":["w1",{"t":"Cursor","c":{"x":10.5,"y":-2.0,"argb":4278190335,"btns":1,"text":""}}]})");
  add(Whiteboard{{"w1", custom_event::Clear{}}}, R"({"t":"Whiteboard","c":["w1",{"t":"Clear"}]})");
  add(Whiteboard{{"", custom_event::Exit{}}}, R"({"t":"Whiteboard","c":["",{"t":"Exit"}]})");
  add(ControlPermissionsRemoteModify{true}, R"({"t":"ControlPermissionsRemoteModify","c":true})");
  add(ControlPermissionsRemoteModify{}, R"({"t":"ControlPermissionsRemoteModify","c":null})");
  return s;
}

}  // namespace corvane::ipc::messages::test
