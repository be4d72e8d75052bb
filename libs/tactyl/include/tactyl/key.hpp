// The keyboard key of the keyboard simulation and of the IPC keyboard
// messages: 82 kinds, `Layout` with a character and `Raw` with a platform key
// code as the last two.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tactyl {

// The kind order is the wire contract (it orders the name list of errors).
enum class KeyKind : uint16_t {
  Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape,
  F1, F10, F11, F12, F2, F3, F4, F5, F6, F7, F8, F9,
  Home, LeftArrow, Meta, Option, PageDown, PageUp, Return, RightArrow, Shift,
  Space, Super, Tab, UpArrow, Windows,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7,
  Numpad8, Numpad9,
  Cancel, Clear, Pause, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert,
  Select, Print, Execute, Snapshot, Insert, Help, Sleep, Separator, VolumeUp,
  VolumeDown, Mute, Scroll, NumLock, RWin, Apps, Multiply, Add, Subtract,
  Decimal, Divide, Equals, NumpadEnter, RightShift, RightControl, RightAlt,
  Layout, Raw,
};

inline constexpr size_t key_kind_count = 82;

inline constexpr std::array<std::string_view, key_kind_count> key_names = {
    "Alt", "Backspace", "CapsLock", "Command", "Control", "Delete", "DownArrow", "End",
    "Escape", "F1", "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",
    "Home", "LeftArrow", "Meta", "Option", "PageDown", "PageUp", "Return", "RightArrow",
    "Shift", "Space", "Super", "Tab", "UpArrow", "Windows", "Numpad0", "Numpad1",
    "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8",
    "Numpad9", "Cancel", "Clear", "Pause", "Kana", "Hangul", "Junja", "Final", "Hanja",
    "Kanji", "Convert", "Select", "Print", "Execute", "Snapshot", "Insert", "Help",
    "Sleep", "Separator", "VolumeUp", "VolumeDown", "Mute", "Scroll", "NumLock", "RWin",
    "Apps", "Multiply", "Add", "Subtract", "Decimal", "Divide", "Equals", "NumpadEnter",
    "RightShift", "RightControl", "RightAlt", "Layout", "Raw",
};
static_assert(key_names[static_cast<size_t>(KeyKind::Raw)] == "Raw");

// A small value: the kind plus the character (Layout, a Unicode scalar value)
// or the platform key code (Raw). `data` is 0 for every other kind.
struct Key {
  KeyKind kind = KeyKind::Alt;
  uint32_t data = 0;

  static constexpr Key unit(KeyKind k) { return Key{k, 0}; }
  static constexpr Key layout(char32_t c) { return Key{KeyKind::Layout, static_cast<uint32_t>(c)}; }
  static constexpr Key raw(uint16_t code) { return Key{KeyKind::Raw, code}; }

  constexpr bool is_unit() const { return kind != KeyKind::Layout && kind != KeyKind::Raw; }
  constexpr char32_t character() const { return static_cast<char32_t>(data); }
  constexpr uint16_t raw_code() const { return static_cast<uint16_t>(data); }

  friend constexpr bool operator==(const Key&, const Key&) = default;
};

inline constexpr std::string_view key_name(KeyKind k) { return key_names[static_cast<size_t>(k)]; }

}  // namespace tactyl
