// Data: the message of the local IPC channel. One frame holds one Data value
// as compact JSON ({"t":<variant>,"c":<content>}). The std::variant index is
// the declaration index of the variant, which orders the name table and the
// reader's dispatch.
#pragma once

#include "ipc/messages/fs_command.hpp"
#include "ipc/messages/nested.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/config_json.hpp"
#include "vyx_common/json/codec.hpp"
#include "vyx_common/option_maps.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::ipc::messages {

// An optional value held in its own allocation, with value semantics (copies
// are deep, == compares the values). Keeps large, rare payloads out of Data.
template <class T>
class Box {
 public:
  // Starts empty: a null p_ stands for the absent value throughout the class.
  Box() = default;
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  // Copying allocates a second T, so two Boxes never share a value; an empty source gives an empty
  // copy.
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  // A move hands over the allocation without touching T and leaves the source empty, since a
  // moved-from unique_ptr is null.
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    // The new copy is made before the old value is released, so if copying T throws, this Box
    // still holds what it held. The self-check only saves a needless copy.
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Both dereference operators require has_value(): nothing is checked here, and an empty Box
  // would dereference a null pointer. The const overloads hand out const T, so constness of the
  // Box extends to its value, which a bare unique_ptr would not give.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    // With at least one side empty, the result is true only if both are. This has to come first,
    // because the next line dereferences both pointers.
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// Outcome of a file job: the bytes on success, the error text on failure.
using FileResult = std::expected<Bytes, std::string>;

// One struct per variant, named as the variant is on the wire (data_names
// below), except where that name belongs to a type the same code meets: the
// settings record (Config), the command model (FS), the enums carried
// (PrivacyModeState, DataPortableService) and the codec settings
// (HwCodecConfig). Those take the suffix Message.
namespace data {
// Defaulted equality compares all members in declaration order, so a field added to a struct takes
// part without further edits. Box's own == makes boxed payloads compare by value rather than by
// address.
#define CORVANE_EQ(T) friend bool operator==(const T&, const T&) = default
// clang-format off
struct Login {
  // The initialisers matter: read_alternative creates the struct with these defaults and then
  // fills it from the message, so no flag is ever indeterminate.
  int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  CORVANE_EQ(Login);
};
// Without a member called value this type cannot take the last, generic branch of read_payload and
// write_payload. It needs a StructFields table, which describes its content field by field.
struct ChatMessage { std::string text; CORVANE_EQ(ChatMessage); };
struct SwitchPermission { std::string name; bool enabled = false; CORVANE_EQ(SwitchPermission); };
struct SystemInfo { std::optional<std::string> value; CORVANE_EQ(SystemInfo); };
struct ClickTime { int64_t value = 0; CORVANE_EQ(ClickTime); };
struct MouseMoveTime { int64_t value = 0; CORVANE_EQ(MouseMoveTime); };
// An empty struct marks a unit variant: write_tagged tests std::is_empty_v and leaves out the "c"
// member. Giving such a struct a member changes its wire form and calls for a content reader.
struct Authorize { CORVANE_EQ(Authorize); };
struct Close { CORVANE_EQ(Close); };
struct UserSid { std::optional<uint32_t> value; CORVANE_EQ(UserSid); };
struct OnlineStatus { std::optional<std::pair<int64_t, bool>> value; CORVANE_EQ(OnlineStatus); };
// A named setting: (name, value or none).
struct ConfigMessage { std::pair<std::string, std::optional<std::string>> value; CORVANE_EQ(ConfigMessage); };
// No value and an empty set of options are different states, and == keeps them apart.
struct Options { std::optional<vyx_common::OptionValues> value; CORVANE_EQ(Options); };
struct NatType { std::optional<int32_t> value; CORVANE_EQ(NatType); };
struct ConfirmedKey { std::optional<std::pair<Bytes, Bytes>> value; CORVANE_EQ(ConfirmedKey); };
struct RawMessage { Bytes value; CORVANE_EQ(RawMessage); };
struct Socks { std::optional<vyx_common::Socks5Server> value; CORVANE_EQ(Socks); };
struct FsMessage { FS value; CORVANE_EQ(FsMessage); };
struct Test { CORVANE_EQ(Test); };
using SyncConfigPayload = vyx_common::ConfigPair;
// A std::variant is at least as large as its largest alternative, so a settings pair held inline
// could enlarge every Data. The Box costs one pointer here, and its codec reads null as absent.
struct SyncConfig { Box<SyncConfigPayload> value; CORVANE_EQ(SyncConfig); };
struct ClipboardFileEnabled { bool value = false; CORVANE_EQ(ClipboardFileEnabled); };
struct PrivacyModeStateMessage {
  // Decoded as an ordinary tuple through json::decode, unlike SwitchSidesUuid, whose errors are
  // worded for its variant.
  std::tuple<int32_t, PrivacyModeState, std::string> value;
  CORVANE_EQ(PrivacyModeStateMessage);
};
struct TestRendezvousServer { CORVANE_EQ(TestRendezvousServer); };
struct Deployed { CORVANE_EQ(Deployed); };
struct Keyboard { DataKeyboard value; CORVANE_EQ(Keyboard); };
struct KeyboardResponse { DataKeyboardResponse value; CORVANE_EQ(KeyboardResponse); };
struct Mouse { DataMouse value; CORVANE_EQ(Mouse); };
struct Control { DataControl value; CORVANE_EQ(Control); };
struct Theme { std::string value; CORVANE_EQ(Theme); };
struct Language { std::string value; CORVANE_EQ(Language); };
struct Empty { CORVANE_EQ(Empty); };
struct Disconnected { CORVANE_EQ(Disconnected); };
struct DataPortableServiceMessage { DataPortableService value; CORVANE_EQ(DataPortableServiceMessage); };
struct SwitchSidesRequest { std::string value; CORVANE_EQ(SwitchSidesRequest); };
// Tuple variant of three values.
struct SwitchSidesUuid {
  // read_payload names this type explicitly, so that its errors come from read_tuple_variant.
  // Another tuple variant that wants the same wording has to be added to that condition.
  std::tuple<std::string, std::string, std::optional<bool>> value;
  CORVANE_EQ(SwitchSidesUuid);
};
struct SwitchSidesBack { CORVANE_EQ(SwitchSidesBack); };
struct UrlLink { std::string value; CORVANE_EQ(UrlLink); };
struct VoiceCallIncoming { CORVANE_EQ(VoiceCallIncoming); };
struct StartVoiceCall { CORVANE_EQ(StartVoiceCall); };
struct VoiceCallResponse { bool value = false; CORVANE_EQ(VoiceCallResponse); };
struct CloseVoiceCall { std::string value; CORVANE_EQ(CloseVoiceCall); };
struct FileTransferLog { std::pair<std::string, std::string> value; CORVANE_EQ(FileTransferLog); };
struct CmErr { std::string value; CORVANE_EQ(CmErr); };
struct ReadJobInitResult {
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  // A default FileResult is a success with no bytes, not an error, so a failure has to be stored
  // explicitly as std::unexpected.
  FileResult result;
  CORVANE_EQ(ReadJobInitResult);
};
// `data` never travels in JSON: it is not written and reads back empty.
struct FileBlockFromCM {
  int32_t id = 0;
  int32_t file_num = 0;
  // Copies of the message share these bytes through the reference count. A receiver cannot get
  // them from read_data_from_json and needs them supplied separately.
  vyx_common::json::SharedBytes data;
  bool compressed = false;
  int32_t conn_id = 0;
  CORVANE_EQ(FileBlockFromCM);
};
struct FileReadDone { int32_t id = 0; int32_t file_num = 0; int32_t conn_id = 0; CORVANE_EQ(FileReadDone); };
struct FileReadError {
  int32_t id = 0;
  int32_t file_num = 0;
  std::string err;
  int32_t conn_id = 0;
  CORVANE_EQ(FileReadError);
};
struct FileDigestFromCM {
  int32_t id = 0;
  int32_t file_num = 0;
  uint64_t last_modified = 0;
  uint64_t file_size = 0;
  bool is_resume = false;
  int32_t conn_id = 0;
  CORVANE_EQ(FileDigestFromCM);
};
struct AllFilesResult {
  int32_t id = 0;
  int32_t conn_id = 0;
  std::string path;
  FileResult result;
  CORVANE_EQ(AllFilesResult);
};
struct CheckHwcodec { CORVANE_EQ(CheckHwcodec); };
// Read through read_count, so a bad number is reported as "usize". No count and a count of 0 are
// distinct values.
struct VideoConnCount { std::optional<uint64_t> value; CORVANE_EQ(VideoConnCount); };
struct WaylandScreencastRestoreToken { std::pair<std::string, std::string> value; CORVANE_EQ(WaylandScreencastRestoreToken); };
struct HwCodecConfigMessage { std::optional<std::string> value; CORVANE_EQ(HwCodecConfigMessage); };
struct RemoveTrustedDevices { std::vector<vyx_common::json::SharedBytes> value; CORVANE_EQ(RemoveTrustedDevices); };
struct ClearTrustedDevices { CORVANE_EQ(ClearTrustedDevices); };
struct InstallOption { std::optional<std::pair<std::string, std::string>> value; CORVANE_EQ(InstallOption); };
// Shares read_count with VideoConnCount, but through the overload for a plain number: the struct
// has no state for an unknown count.
struct ControllingSessionCount { uint64_t value = 0; CORVANE_EQ(ControllingSessionCount); };
// (proxy settings or none, text), or none at all.
using SocksWsPayload = std::pair<std::optional<vyx_common::Socks5Server>, std::string>;
// Absence has two levels: an empty Box means no payload at all, while a filled Box whose first
// element is empty still carries the text.
struct SocksWs { Box<SocksWsPayload> value; CORVANE_EQ(SocksWs); };
struct Whiteboard { std::pair<std::string, CustomEvent> value; CORVANE_EQ(Whiteboard); };
// Three states: none, false and true. Testing the optional itself tells whether a value is
// present, not whether it is true.
struct ControlPermissionsRemoteModify { std::optional<bool> value; CORVANE_EQ(ControlPermissionsRemoteModify); };
// clang-format on
#undef CORVANE_EQ
}  // namespace data

using Data = std::variant<
    data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
    data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus,
    data::ConfigMessage, data::Options, data::NatType, data::ConfirmedKey, data::RawMessage,
    data::Socks, data::FsMessage, data::Test, data::SyncConfig, data::ClipboardFileEnabled,
    data::PrivacyModeStateMessage, data::TestRendezvousServer, data::Deployed, data::Keyboard,
    data::KeyboardResponse, data::Mouse, data::Control, data::Theme, data::Language,
    data::Empty, data::Disconnected, data::DataPortableServiceMessage, data::SwitchSidesRequest,
    data::SwitchSidesUuid, data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming,
    data::StartVoiceCall, data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog,
    data::CmErr, data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone,
    data::FileReadError, data::FileDigestFromCM, data::AllFilesResult, data::CheckHwcodec,
    data::VideoConnCount, data::WaylandScreencastRestoreToken, data::HwCodecConfigMessage,
    data::RemoveTrustedDevices, data::ClearTrustedDevices, data::InstallOption,
    data::ControllingSessionCount, data::SocksWs, data::Whiteboard,
    data::ControlPermissionsRemoteModify>;

inline constexpr size_t data_variant_count = 59;
// Catches an alternative added to Data without raising the count. It compares neither names nor
// order: if the count is raised but no name is added, the last entry of data_names is silently an
// empty string.
static_assert(std::variant_size_v<Data> == data_variant_count);

// Entry i must name alternative i of Data: index 10 is ConfigMessage and "Config", index 16 is
// FsMessage and "FS". Swapping two entries still compiles, but data_name would then report the
// wrong variant.
inline constexpr std::array<std::string_view, data_variant_count> data_names = {
    "Login", "ChatMessage", "SwitchPermission", "SystemInfo", "ClickTime", "MouseMoveTime",
    "Authorize", "Close", "UserSid", "OnlineStatus", "Config", "Options", "NatType",
    "ConfirmedKey", "RawMessage", "Socks", "FS", "Test", "SyncConfig", "ClipboardFileEnabled",
    "PrivacyModeState", "TestRendezvousServer", "Deployed", "Keyboard", "KeyboardResponse",
    "Mouse", "Control", "Theme", "Language", "Empty", "Disconnected", "DataPortableService",
    "SwitchSidesRequest", "SwitchSidesUuid", "SwitchSidesBack", "UrlLink", "VoiceCallIncoming",
    "StartVoiceCall", "VoiceCallResponse", "CloseVoiceCall", "FileTransferLog", "CmErr",
    "ReadJobInitResult", "FileBlockFromCM", "FileReadDone", "FileReadError", "FileDigestFromCM",
    "AllFilesResult", "CheckHwcodec", "VideoConnCount", "WaylandScreencastRestoreToken",
    "HwCodecConfig", "RemoveTrustedDevices", "ClearTrustedDevices", "InstallOption",
    "ControllingSessionCount", "SocksWs", "Whiteboard", "ControlPermissionsRemoteModify",
};

// Name of the variant a value holds.
inline std::string_view data_name(const Data& d) { return data_names[d.index()]; }

}  // namespace corvane::ipc::messages
