// Name and kind tables of Data and of the adjacently tagged enums it
// carries, for the writer and the readers.
#pragma once

#include "ipc/messages/data.hpp"
#include "vyx_common/json/enum.hpp"

#include <array>

namespace corvane::ipc::messages {

namespace json = vyx_common::json;

namespace kinds {
// Position i of a table below is the kind of variant i, so reordering an enum means reordering its
// row here too.
inline constexpr auto U = json::VariantKind::Unit;
inline constexpr auto O = json::VariantKind::Optional;
inline constexpr auto N = json::VariantKind::Newtype;
inline constexpr auto T = json::VariantKind::Tuple;
inline constexpr auto S = json::VariantKind::Struct;

// clang-format off
inline constexpr std::array<json::VariantKind, data_variant_count> data = {
    S, S, S, O, N, N, U, U, O, O,   // Login .. OnlineStatus
    N, O, O, O, N, O, N, U, O, N,   // Config .. ClipboardFileEnabled
    N, U, U, N, N, N, N, N, N, U,   // PrivacyModeState .. Empty
    U, N, N, T, U, N, U, U, N, N,   // Disconnected .. CloseVoiceCall
    N, N, S, S, S, S, S, S, U, O,   // FileTransferLog .. VideoConnCount
    N, O, N, U, O, N, O, N, O,      // WaylandScreencastRestoreToken .. ControlPermissionsRemoteModify
};
// clang-format on
inline constexpr std::array<json::VariantKind, 5> data_keyboard = {N, N, N, N, N};
// The sizes are written out by hand: one entry too many fails to compile, while one too few
// compiles and leaves a value-initialized kind at the end.
inline constexpr std::array<json::VariantKind, 1> data_keyboard_response = {N};
// Indexes 0 and 1 are tuples, 2 to 6 carry one value each, and 7 is a unit variant, written
// without "c".
inline constexpr std::array<json::VariantKind, 8> data_mouse = {T, T, N, N, N, N, N, U};
inline constexpr std::array<json::VariantKind, 1> data_control = {S};
inline constexpr std::array<json::VariantKind, 11> data_portable_service = {U, U, N, N, O, N,
                                                                           N, N, U, U, N};
inline constexpr std::array<json::VariantKind, 3> privacy_mode_state = {U, U, U};
inline constexpr std::array<json::VariantKind, 3> custom_event = {N, U, U};
}  // namespace kinds

// There is no general definition, so using Info<V>::value for an enum without a CORVANE_INFO line
// below does not compile.
template <class V>
struct Info;

// TABLE is used twice, so the name table and the kind table must share a stem: data_mouse picks
// data_mouse_names and kinds::data_mouse.
#define CORVANE_INFO(V, NAME, TABLE)                                        \
  template <>                                                               \
  struct Info<V> {                                                          \
    static constexpr json::EnumInfo value{NAME, TABLE##_names, kinds::TABLE}; \
  }

CORVANE_INFO(Data, "Data", data);
CORVANE_INFO(DataKeyboard, "DataKeyboard", data_keyboard);
CORVANE_INFO(DataKeyboardResponse, "DataKeyboardResponse", data_keyboard_response);
CORVANE_INFO(DataMouse, "DataMouse", data_mouse);
CORVANE_INFO(DataControl, "DataControl", data_control);
CORVANE_INFO(DataPortableService, "DataPortableService", data_portable_service);
CORVANE_INFO(PrivacyModeState, "PrivacyModeState", privacy_mode_state);
CORVANE_INFO(CustomEvent, "CustomEvent", custom_event);
#undef CORVANE_INFO

// For a type without a specialization Info<V> is incomplete, which makes the requirement false
// instead of an error, so templates can branch on it.
template <class V>
concept TaggedEnum = requires { Info<V>::value; };

}  // namespace corvane::ipc::messages
