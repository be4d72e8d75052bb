// The enums carried inside Data messages. Each is a std::variant whose index
// is the variant's declaration index; the structs of one enum live in a
// namespace of their own because several names recur (Mouse, Clear,
// GetKeyState, ...). A variant named like a type the messages carry takes
// the suffix Message (DataPortableService's Key is KeyMessage).
#pragma once

#include "ipc/messages/key.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::ipc::messages {

using Bytes = std::vector<uint8_t>;

namespace data_keyboard {
// Each struct here keeps its payload in `value`, and the defaulted comparison looks at nothing
// else. The kind is told by the variant: std::variant compares the index first, so a KeyDown and a
// KeyUp holding the same key are unequal.
struct Sequence { std::string value; friend bool operator==(const Sequence&, const Sequence&) = default; };
struct KeyDown { tactyl::Key value; friend bool operator==(const KeyDown&, const KeyDown&) = default; };
struct KeyUp { tactyl::Key value; friend bool operator==(const KeyUp&, const KeyUp&) = default; };
struct KeyClick { tactyl::Key value; friend bool operator==(const KeyClick&, const KeyClick&) = default; };
struct GetKeyState { tactyl::Key value; friend bool operator==(const GetKeyState&, const GetKeyState&) = default; };
}  // namespace data_keyboard

using DataKeyboard = std::variant<data_keyboard::Sequence, data_keyboard::KeyDown,
                                  data_keyboard::KeyUp, data_keyboard::KeyClick,
                                  data_keyboard::GetKeyState>;
// Entry i names alternative i of the variant above: a KeyUp has index 2, and entry 2 is "KeyUp". A
// new alternative needs its name at the same position.
inline constexpr std::array<std::string_view, 5> data_keyboard_names = {
    "Sequence", "KeyDown", "KeyUp", "KeyClick", "GetKeyState"};
// Stops the build when an alternative or a name is added on one side only. It compares counts, not
// order, so two swapped names would still compile and label each other's messages.
static_assert(std::variant_size_v<DataKeyboard> == data_keyboard_names.size());

namespace data_keyboard_response {
// Holds a bool where the request's struct of the same name holds a key. The initializer keeps a
// default-constructed response from carrying an indeterminate value.
struct GetKeyState { bool value = false; friend bool operator==(const GetKeyState&, const GetKeyState&) = default; };
}  // namespace data_keyboard_response

using DataKeyboardResponse = std::variant<data_keyboard_response::GetKeyState>;
// No assertion ties this count to the variant, so a second alternative needs its name added here
// by hand.
inline constexpr std::array<std::string_view, 1> data_keyboard_response_names = {"GetKeyState"};

namespace data_mouse {
// std::pair value-initializes its members, so a default MoveTo is (0, 0) without an initializer.
// MoveRelative has the same payload type; only the alternative chosen tells a position from an
// offset.
struct MoveTo { std::pair<int32_t, int32_t> value; friend bool operator==(const MoveTo&, const MoveTo&) = default; };
struct MoveRelative { std::pair<int32_t, int32_t> value; friend bool operator==(const MoveRelative&, const MoveRelative&) = default; };
struct Down { PointerButton value = PointerButton::Left; friend bool operator==(const Down&, const Down&) = default; };
struct Up { PointerButton value = PointerButton::Left; friend bool operator==(const Up&, const Up&) = default; };
struct Click { PointerButton value = PointerButton::Left; friend bool operator==(const Click&, const Click&) = default; };
// The amount is signed, so negative values are carried unchanged.
struct ScrollX { int32_t value = 0; friend bool operator==(const ScrollX&, const ScrollX&) = default; };
struct ScrollY { int32_t value = 0; friend bool operator==(const ScrollY&, const ScrollY&) = default; };
// Without data, the variant's index is the whole message, and two Refresh values are always equal.
struct Refresh { friend bool operator==(const Refresh&, const Refresh&) = default; };
}  // namespace data_mouse

using DataMouse = std::variant<data_mouse::MoveTo, data_mouse::MoveRelative, data_mouse::Down,
                               data_mouse::Up, data_mouse::Click, data_mouse::ScrollX,
                               data_mouse::ScrollY, data_mouse::Refresh>;
// Positions follow DataMouse: Click is alternative 4 and entry 4, Refresh is 7 in both.
inline constexpr std::array<std::string_view, 8> data_mouse_names = {
    "MoveTo", "MoveRelative", "Down", "Up", "Click", "ScrollX", "ScrollY", "Refresh"};
static_assert(std::variant_size_v<DataMouse> == data_mouse_names.size());

namespace data_control {
// Both limits of x come before those of y, which matters for positional initialization:
// Resolution{0, 1920, 0, 1080} spans 1920 by 1080, while {0, 0, 1920, 1080} would leave x with an
// empty range.
struct Resolution {
  int32_t minx = 0;
  int32_t maxx = 0;
  int32_t miny = 0;
  int32_t maxy = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};
}  // namespace data_control

using DataControl = std::variant<data_control::Resolution>;
inline constexpr std::array<std::string_view, 1> data_control_names = {"Resolution"};

namespace data_portable_service {
// As the first alternative, Ping is what a default-constructed DataPortableService holds.
struct Ping { friend bool operator==(const Ping&, const Ping&) = default; };
struct Pong { friend bool operator==(const Pong&, const Pong&) = default; };
struct AuthToken { std::string value; friend bool operator==(const AuthToken&, const AuthToken&) = default; };
struct AuthResult { bool value = false; friend bool operator==(const AuthResult&, const AuthResult&) = default; };
// An absent count differs from zero: ConnCount{} does not equal ConnCount{0}.
struct ConnCount { std::optional<uint64_t> value; friend bool operator==(const ConnCount&, const ConnCount&) = default; };
// The six values of one mouse message; their meaning is the peers' business.
using MouseTuple = std::tuple<Bytes, int32_t, std::string, uint32_t, bool, bool>;
// The tuple's elements are known by position only. The last two are both bool and the integers
// convert into one another, so exchanging such values compiles without an error.
struct Mouse { MouseTuple value; friend bool operator==(const Mouse&, const Mouse&) = default; };
struct Pointer { std::pair<Bytes, int32_t> value; friend bool operator==(const Pointer&, const Pointer&) = default; };
// Carries bytes, unlike the keyboard structs above, which hold a tactyl::Key.
struct KeyMessage { Bytes value; friend bool operator==(const KeyMessage&, const KeyMessage&) = default; };
struct RequestStart { friend bool operator==(const RequestStart&, const RequestStart&) = default; };
struct WillClose { friend bool operator==(const WillClose&, const WillClose&) = default; };
struct CmShowElevation { bool value = false; friend bool operator==(const CmShowElevation&, const CmShowElevation&) = default; };
}  // namespace data_portable_service

using DataPortableService =
    std::variant<data_portable_service::Ping, data_portable_service::Pong,
                 data_portable_service::AuthToken, data_portable_service::AuthResult,
                 data_portable_service::ConnCount, data_portable_service::Mouse,
                 data_portable_service::Pointer, data_portable_service::KeyMessage,
                 data_portable_service::RequestStart, data_portable_service::WillClose,
                 data_portable_service::CmShowElevation>;
// Entry 7 is "Key" although the struct is KeyMessage: the suffix only avoids a clash in C++ and
// must not reach the name.
inline constexpr std::array<std::string_view, 11> data_portable_service_names = {
    "Ping", "Pong", "AuthToken", "AuthResult", "ConnCount", "Mouse",
    "Pointer", "Key", "RequestStart", "WillClose", "CmShowElevation"};
static_assert(std::variant_size_v<DataPortableService> == data_portable_service_names.size());

// How privacy mode was switched off. All variants are unit variants.
enum class PrivacyModeState : uint8_t { OffSucceeded, OffByPeer, OffUnknown };
// Indexed by the enumerator's value, which starts at 0: OffByPeer is 1 and so is its entry.
// Inserting an enumerator in the middle shifts those after it, and the names must shift alike.
inline constexpr std::array<std::string_view, 3> privacy_mode_state_names = {
    "OffSucceeded", "OffByPeer", "OffUnknown"};

// The record of a whiteboard cursor event. It is a record of its own (not a
// struct variant), so it is also read from the five-element array form.
struct Cursor {
  // Positional initialization follows this declaration order, so moving a field changes what
  // existing initializers mean.
  float x = 0;
  float y = 0;
  uint32_t argb = 0;
  int32_t btns = 0;
  std::string text;
  // The floats compare by value: 0.0 equals -0.0, but a cursor with a NaN coordinate is not even
  // equal to its own copy.
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

namespace custom_event {
struct Clear { friend bool operator==(const Clear&, const Clear&) = default; };
struct Exit { friend bool operator==(const Exit&, const Exit&) = default; };
}  // namespace custom_event

using CustomEvent = std::variant<Cursor, custom_event::Clear, custom_event::Exit>;
// Cursor is alternative 0 although it is declared outside custom_event, so a default-constructed
// CustomEvent is a Cursor with zero coordinates and empty text.
inline constexpr std::array<std::string_view, 3> custom_event_names = {"Cursor", "Clear", "Exit"};

}  // namespace corvane::ipc::messages
