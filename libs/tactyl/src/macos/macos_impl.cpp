#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "standin/services.hpp"
#include "tactyl/tactyl.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/utf8.hpp"

namespace tactyl {
namespace {

constexpr const char* kTarget = "tactyl::macos::macos_impl";

// The F11 key: a key-up of it keeps its own flags while no modifier is set.
constexpr uint16_t kF11 = 103;
// Identifier buffer of the layout lookup, in bytes with the terminating zero.
constexpr size_t kIdentifierBuffer = 255;
// Translation options of the layout lookup.
constexpr uint32_t kTranslateOptions = 0x80000000;
// Room for the characters of one key.
constexpr size_t kTranslateLength = 4;

// The US ANSI key codes of the characters typed without modifiers.
uint16_t us_ansi_keycode(char32_t c) {
  if (c >= U'0' && c <= U'9') {
    constexpr uint16_t digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    return digits[c - U'0'];
  }
  if (c >= U'a' && c <= U'z') {
    constexpr uint16_t letters[] = {0,  11, 8,  2,  14, 3,  5,  4, 34, 38, 40, 37, 46,
                                    45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7,  16, 6};
    return letters[c - U'a'];
  }
  switch (c) {
    case U'\'': return 39;
    case U',': return 43;
    case U'-': return 27;
    case U'.': return 47;
    case U'/': return 44;
    case U';': return 41;
    case U'=': return 24;
    case U'[': return 33;
    case U'\\': return 42;
    case U']': return 30;
    case U'`': return 50;
    default: return kNoKeyCode;
  }
}

bool answered_by_fixed_table(char32_t c) {
  return (c >= U'0' && c <= U'9') || c == U'-' || c == U'.' || c == U'/' || c == U'=';
}

// The first character of a UTF-16 text; nullopt when it is not valid UTF-16.
std::optional<char32_t> first_char(const std::u16string& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    }
  }
  if (units.empty()) return std::nullopt;
  char16_t u = units[0];
  if (u >= 0xD800 && u <= 0xDBFF) return static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (units[1] - 0xDC00));
  return static_cast<char32_t>(u);
}

// The layout data of the first current source that has some.
standin::InputSourceRef current_layout_source() {
  using standin::CurrentSource;
  for (auto which : {CurrentSource::Keyboard, CurrentSource::KeyboardLayout,
                     CurrentSource::AsciiCapableKeyboardLayout}) {
    auto source = standin::input_sources().copy_current(which);
    if (source && source->layout_data) return source;
  }
  return nullptr;
}

}  // namespace

Tactyl::Tactyl() {
  if (auto seconds = standin::appkit().double_click_interval(); seconds && *seconds > 0) {
    double ms = std::clamp(*seconds * 1000.0, 0.0, 4294967295.0);
    double_click_ms = static_cast<uint32_t>(ms);
    LOG_INFO(kTarget, "double click interval: {}ms", double_click_ms);
  }
  source = standin::events().create_source(standin::SourceStateId::CombinedSession);
}

uint16_t keycode_for_key(Tactyl& tactyl, const Key& key) {
  switch (key.kind) {
    case KeyKind::Alt: case KeyKind::Option: return 58;
    case KeyKind::Backspace: return 51;
    case KeyKind::CapsLock: return 57;
    case KeyKind::Command: case KeyKind::Meta: case KeyKind::Super: case KeyKind::Windows: return 55;
    case KeyKind::Control: return 59;
    case KeyKind::Delete: return 117;
    case KeyKind::DownArrow: return 125;
    case KeyKind::LeftArrow: return 123;
    case KeyKind::RightArrow: return 124;
    case KeyKind::UpArrow: return 126;
    case KeyKind::End: return 119;
    case KeyKind::Home: return 115;
    case KeyKind::PageDown: return 121;
    case KeyKind::PageUp: return 116;
    case KeyKind::Escape: return 53;
    case KeyKind::F1: return 122;
    case KeyKind::F2: return 120;
    case KeyKind::F3: return 99;
    case KeyKind::F4: return 118;
    case KeyKind::F5: return 96;
    case KeyKind::F6: return 97;
    case KeyKind::F7: return 98;
    case KeyKind::F8: return 100;
    case KeyKind::F9: return 101;
    case KeyKind::F10: return 109;
    case KeyKind::F11: return 103;
    case KeyKind::F12: return 111;
    case KeyKind::Return: return 36;
    case KeyKind::Shift: return 56;
    case KeyKind::Space: return 49;
    case KeyKind::Tab: return 48;
    case KeyKind::Numpad0: return 82;
    case KeyKind::Numpad1: return 83;
    case KeyKind::Numpad2: return 84;
    case KeyKind::Numpad3: return 85;
    case KeyKind::Numpad4: return 86;
    case KeyKind::Numpad5: return 87;
    case KeyKind::Numpad6: return 88;
    case KeyKind::Numpad7: return 89;
    case KeyKind::Numpad8: return 91;
    case KeyKind::Numpad9: return 92;
    case KeyKind::Clear: case KeyKind::NumLock: return 71;
    case KeyKind::Snapshot: return 105;
    case KeyKind::Help: return 114;
    case KeyKind::VolumeUp: return 72;
    case KeyKind::VolumeDown: return 73;
    case KeyKind::Mute: return 74;
    case KeyKind::RWin: return 54;
    case KeyKind::Multiply: return 67;
    case KeyKind::Add: return 69;
    case KeyKind::Subtract: return 78;
    case KeyKind::Decimal: return 65;
    case KeyKind::Divide: return 75;
    case KeyKind::Equals: return 81;
    case KeyKind::NumpadEnter: return 76;
    case KeyKind::RightShift: return 60;
    case KeyKind::RightControl: return 62;
    case KeyKind::RightAlt: return 61;
    case KeyKind::Layout: return keycode_for_char(tactyl, key.character());
    case KeyKind::Raw: return key.raw_code();
    case KeyKind::Cancel: case KeyKind::Pause: case KeyKind::Kana: case KeyKind::Hangul:
    case KeyKind::Junja: case KeyKind::Final: case KeyKind::Hanja: case KeyKind::Kanji:
    case KeyKind::Convert: case KeyKind::Select: case KeyKind::Print: case KeyKind::Execute:
    case KeyKind::Insert: case KeyKind::Sleep: case KeyKind::Separator: case KeyKind::Scroll:
    case KeyKind::Apps:
      return kNoKeyCode;
  }
  return kNoKeyCode;
}

uint16_t keycode_for_char(Tactyl& tactyl, char32_t c) {
  if (answered_by_fixed_table(c)) return us_ansi_keycode(c);
  if (auto source = current_layout_source()) {
    // The identifier must fit the lookup's buffer with its terminating zero.
    const auto& id = source->identifier;
    if (id && id->size() < kIdentifierBuffer && vyx_common::valid_utf8(*id)) {
      auto it = tactyl.layout_key_maps.find(*id);
      if (it == tactyl.layout_key_maps.end())
        it = tactyl.layout_key_maps.emplace(*id, create_keyboard_map(*id, *source->layout_data)).first;
      if (auto found = it->second.find(c); found != it->second.end()) return found->second;
    }
  }
  return us_ansi_keycode(c);
}

KeyboardMap create_keyboard_map(std::string_view identifier, const standin::KeyLayoutData& layout) {
  LOG_INFO(kTarget, "Create keyboard map for {}", identifier);
  auto& input = standin::input_sources();
  uint32_t keyboard_type = input.keyboard_type();
  uint32_t dead_key_state = 0;
  KeyboardMap map;
  for (uint16_t code = 0; code < 128; ++code) {
    std::u16string typed;
    if (input.translate_key(layout, code, standin::KeyAction::Display, 0, keyboard_type, kTranslateOptions,
                            dead_key_state, kTranslateLength, typed) != standin::kSuccess)
      continue;
    if (auto c = first_char(typed)) map[*c] = code;
  }
  return map;
}

void post_event(uint64_t modifier_flags, bool flags_disabled, standin::EventRef event, uint16_t keycode) {
  if (!flags_disabled && (keycode != kF11 || modifier_flags != 0)) event->flags = modifier_flags;
  event->set_integer_field(standin::kFieldSourceUserData, kOwnEventMark);
  standin::events().post(standin::TapLocation::Hid, *event);
}

std::string fmt_key_debug(const Key& key) {
  if (key.kind == KeyKind::Raw) return "Raw(" + std::to_string(key.raw_code()) + ")";
  if (key.kind != KeyKind::Layout) return std::string(key_name(key.kind));
  // A character literal's escapes; other non-printable characters as \u{..}.
  char32_t c = key.character();
  std::string out = "Layout('";
  switch (c) {
    case U'\0': out += "\\0"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
      } else {
        vyx_common::append_utf8(out, c);
      }
  }
  return out + "')";
}

SharedTactyl& shared_tactyl() {
  static SharedTactyl& shared = *new SharedTactyl;
  return shared;
}

}  // namespace tactyl
