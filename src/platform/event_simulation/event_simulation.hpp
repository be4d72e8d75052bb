// The raw input-simulation layer: one abstract input event becomes one
// platform event, posted at the configured tap location with the configured
// event source. It keeps no layout state and applies no modifier flags; with
// no target configured it posts nothing (and does not fail).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "standin/events.hpp"

namespace corvane::platform::event_simulation {

// The named keys, in the order of their positions (0-144).
enum class NamedKey : uint16_t {
  Alt, AltGr, Backspace, CapsLock, ControlLeft, ControlRight, Delete, DownArrow, End, Escape,
  F1, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  F2, F3, F4, F5, F6, F7, F8, F9,
  Home, LeftArrow, MetaLeft, MetaRight, PageDown, PageUp, Return, RightArrow, ShiftLeft, ShiftRight, Space, Tab,
  UpArrow,
  PrintScreen, ScrollLock, Pause, NumLock,
  BackQuote, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9, Num0, Minus, Equal,
  KeyQ, KeyW, KeyE, KeyR, KeyT, KeyY, KeyU, KeyI, KeyO, KeyP, LeftBracket, RightBracket,
  KeyA, KeyS, KeyD, KeyF, KeyG, KeyH, KeyJ, KeyK, KeyL, SemiColon, Quote, BackSlash,
  IntlBackslash, IntlRo, IntlYen, KanaMode,
  KeyZ, KeyX, KeyC, KeyV, KeyB, KeyN, KeyM, Comma, Dot, Slash,
  Insert, KpReturn, KpMinus, KpPlus, KpMultiply, KpDivide, KpDecimal, KpEqual, KpComma,
  Kp0, Kp1, Kp2, Kp3, Kp4, Kp5, Kp6, Kp7, Kp8, Kp9,
  VolumeUp, VolumeDown, VolumeMute, Lang1, Lang2,
  Lang3, Lang4, Lang5,
  Function, Apps,
  Cancel, Clear, Kana, Hangul, Junja, Final, Hanja, Hanji, Print, Select, Execute, Help, Sleep, Separator,
};
inline constexpr size_t kNamedKeyCount = 145;
static_assert(static_cast<size_t>(NamedKey::Separator) + 1 == kNamedKeyCount);

// A key with its own code (the low 16 bits are used).
struct UnknownKey {
  uint32_t code;
};
// A platform key code of a kind; only kind 4 (a virtual key code of the
// desktop platform) can be simulated here.
struct RawKey {
  uint16_t kind;
  uint16_t code;
};
inline constexpr uint16_t kVirtualKeyCodeKind = 4;

using SimulatedKey = std::variant<NamedKey, UnknownKey, RawKey>;

enum class MouseButton : uint8_t { Left = 0, Right = 1 };

struct KeyPress { SimulatedKey key; };
struct KeyRelease { SimulatedKey key; };
struct ButtonPress { uint8_t button; };
struct ButtonRelease { uint8_t button; };
struct MouseMove { double x, y; };
struct Wheel { int64_t delta_x, delta_y; };
using SimulatedEvent = std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MouseMove, Wheel>;

struct SimulateError {
  static constexpr const char* text = "Could not simulate event";
};

// Builds and posts the event under the layer's mutex.
std::expected<void, SimulateError> simulate_event(const SimulatedEvent& event);
// The virtual key code of a key; nullopt for a named key without one and
// for raw keys (which build_native_event handles).
std::optional<uint16_t> key_to_keycode(const SimulatedKey& key);
// The platform event for the simulated one, null when none can be built.
standin::EventRef build_native_event(const SimulatedEvent& event, standin::EventSourceRef source);
// Masks the flags of a key-up event of the key code.
void clear_flags_on_key_up(standin::Event& event, uint16_t keycode);

// Sets where and with which source events are posted (both together);
// nothing in the service sets it.
void set_simulation_target(standin::TapLocation location, standin::EventSourceRef source);

}  // namespace corvane::platform::event_simulation
