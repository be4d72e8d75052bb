/*
 * Turns an abstract input event into a platform event and posts it at the configured tap location.
 * simulate_event takes the target's mutex, has build_native_event pick the constructor for the
 * variant's alternative, and posts the result. Key events first go through a table lookup or a raw
 * code, and key releases also have their flags masked. A null event on the way means that the
 * input cannot be expressed, and becomes a SimulateError.
 */
#include "platform/event_simulation/event_simulation.hpp"

#include <array>
#include <limits>
#include <mutex>

#include "standin/services.hpp"

namespace corvane::platform::event_simulation {
namespace {

// Zero cannot mark a missing code, since 0x00 is the real code of KeyA (position 76).
constexpr int32_t kNone = -1;

// Virtual key codes of the named keys by position; kNone where a key has none.
constexpr std::array<int32_t, kNamedKeyCount> kNamedKeyCodes = {
    0x3A, 0x3D, 0x33, 0x39, 0x3B, 0x3E, 0x75, 0x7D, 0x77, 0x35,                          // 0-9
    0x7A, 0x6D, 0x67, 0x6F, 0x69, 0x6B, 0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A,              // 10-21
    kNone, kNone, kNone, kNone,                                                          // 22-25
    0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65,                                      // 26-33
    0x73, 0x7B, 0x37, 0x36, 0x79, 0x74, 0x24, 0x7C, 0x38, 0x3C, 0x31, 0x30, 0x7E,        // 34-46
    kNone, kNone, kNone, 0x47,                                                           // 47-50
    0x32, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19, 0x1D, 0x1B, 0x18,        // 51-63
    0x0C, 0x0D, 0x0E, 0x0F, 0x11, 0x10, 0x20, 0x22, 0x1F, 0x23, 0x21, 0x1E,              // 64-75
    0x00, 0x01, 0x02, 0x03, 0x05, 0x04, 0x26, 0x28, 0x25, 0x29, 0x27, 0x2A,              // 76-87
    0x0A, 0x5E, 0x5D, kNone,                                                             // 88-91
    0x06, 0x07, 0x08, 0x09, 0x0B, 0x2D, 0x2E, 0x2B, 0x2F, 0x2C,                          // 92-101
    0x72, 0x4C, 0x4E, 0x45, 0x43, 0x4B, 0x41, 0x51, 0x5F,                                // 102-110
    0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C,                          // 111-120
    0x48, 0x49, 0x4A, 0x68, 0x66,                                                        // 121-125
    kNone, kNone, kNone,                                                                 // 126-128
    0x3F, 0x6E,                                                                          // 129-130
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // 131-142
    kNone, kNone,                                                                        // 143-144
};

// The flag masks of key-up events (see clear_flags_on_key_up).
constexpr uint64_t kKeepModifiers = 0x7F0100;      // drops Fn and everything above
// Compared with kKeepModifiers this clears one more bit, 0x400000.
constexpr uint64_t kKeepModifiersNoHelp = 0x3F0100;  // also drops the help flag
// Compared with kKeepModifiers this clears 0x200000 and keeps 0x400000.
constexpr uint64_t kKeepModifiersNoPad = 0x5F0100;   // drops Fn and the numeric-pad flag

// Location and source are read and replaced together under the mutex. Until a location is set,
// simulations do nothing.
struct Target {
  std::mutex mutex;  // serialises every simulation
  std::optional<standin::TapLocation> location;
  standin::EventSourceRef source;
};

// Allocated once and never freed, so a thread still simulating during exit does not meet a
// destroyed mutex.
Target& target() {
  static Target& t = *new Target;
  return t;
}

// Raw keys are resolved here because key_to_keycode returns nullopt for them; a raw key of another
// kind has no code.
std::optional<uint16_t> keycode_of(const SimulatedKey& key) {
  if (auto* raw = std::get_if<RawKey>(&key)) {
    if (raw->kind != kVirtualKeyCodeKind) return std::nullopt;
    return raw->code;
  }
  return key_to_keycode(key);
}

// A button event carries no position of its own, so it is placed where the pointer is now. The
// given source is used only for the final event. Buttons other than 0 and 1 give null, as does a
// failure to create the source or the blank event.
standin::EventRef button_event(uint8_t button, bool down, const standin::EventSource* source) {
  using standin::EventType;
  // The pointer's location, read from a blank event of a fresh HID-state source.
  auto hid = standin::events().create_source(standin::SourceStateId::HidSystem);
  if (!hid) return nullptr;
  auto blank = standin::events().create_event(hid.get());
  if (!blank) return nullptr;
  EventType type;
  if (button == static_cast<uint8_t>(MouseButton::Left))
    type = down ? EventType::LeftMouseDown : EventType::LeftMouseUp;
  else if (button == static_cast<uint8_t>(MouseButton::Right))
    type = down ? EventType::RightMouseDown : EventType::RightMouseUp;
  else
    return nullptr;
  return standin::events().create_mouse_event(source, type, blank->location, 0);
}

bool fits_i32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

std::optional<uint16_t> key_to_keycode(const SimulatedKey& key) {
  if (auto* named = std::get_if<NamedKey>(&key)) {
    // The enum value is the table index, so table and enum must keep the same order: Return is
    // position 40 and finds 0x24.
    int32_t code = kNamedKeyCodes[static_cast<size_t>(*named)];
    if (code == kNone) return std::nullopt;
    return static_cast<uint16_t>(code);
  }
  // The cast keeps the low 16 bits, so 0x1002A becomes 0x2A.
  if (auto* unknown = std::get_if<UnknownKey>(&key)) return static_cast<uint16_t>(unknown->code);
  return std::nullopt;
}

// Key codes not listed keep their flags untouched. For the left arrow (123), flags of 0xA00100
// masked with 0x5F0100 leave 0x000100.
void clear_flags_on_key_up(standin::Event& event, uint16_t keycode) {
  uint64_t mask = 0;
  switch (keycode) {
    case 64: case 71: case 79: case 80: case 96: case 97: case 98: case 99: case 100: case 101: case 103:
    case 105: case 106: case 107: case 109: case 111: case 113: case 115: case 116: case 117: case 118:
    case 119: case 120: case 121: case 122: case 129: case 130: case 131: case 144: case 145:
      mask = kKeepModifiers;
      break;
    case 114:
      mask = kKeepModifiersNoHelp;
      break;
    case 123: case 124: case 125: case 126:
      mask = kKeepModifiersNoPad;
      break;
    default:
      return;
  }
  event.flags &= mask;
}

standin::EventRef build_native_event(const SimulatedEvent& event, standin::EventSourceRef source) {
  auto& events = standin::events();
  const standin::EventSource* src = source.get();
  if (auto* press = std::get_if<KeyPress>(&event)) {
    auto code = keycode_of(press->key);
    if (!code) return nullptr;
    return events.create_keyboard_event(src, *code, true);
  }
  if (auto* release = std::get_if<KeyRelease>(&event)) {
    auto code = keycode_of(release->key);
    if (!code) return nullptr;
    auto e = events.create_keyboard_event(src, *code, false);
    // The mask is chosen by the same code the event was built with; key presses are not masked.
    if (e) clear_flags_on_key_up(*e, *code);
    return e;
  }
  if (auto* press = std::get_if<ButtonPress>(&event)) return button_event(press->button, true, src);
  if (auto* release = std::get_if<ButtonRelease>(&event)) return button_event(release->button, false, src);
  if (auto* move = std::get_if<MouseMove>(&event))
    return events.create_mouse_event(src, standin::EventType::MouseMoved, {move->x, move->y}, 0);
  // The other five alternatives have returned by now, so the variant holds a Wheel.
  const auto& wheel = std::get<Wheel>(event);
  // A delta outside 32 bits is refused instead of narrowed: 2147483648 would otherwise turn into a
  // negative scroll.
  if (!fits_i32(wheel.delta_x) || !fits_i32(wheel.delta_y)) return nullptr;
  // The vertical delta goes first, then the horizontal one, the reverse of the order in Wheel.
  return events.create_scroll_wheel_event(src, standin::ScrollUnit::Pixel, 2, static_cast<int32_t>(wheel.delta_y),
                                          static_cast<int32_t>(wheel.delta_x));
}

std::expected<void, SimulateError> simulate_event(const SimulatedEvent& event) {
  auto& t = target();
  std::lock_guard lk(t.mutex);
  // Checked before the event is built, so without a target even a key that has no code reports
  // success.
  if (!t.location) return {};
  auto e = build_native_event(event, t.source);
  if (!e) return std::unexpected(SimulateError{});
  standin::events().post(*t.location, *e);
  return {};
}

// Waits for a simulation under way, which therefore finishes with the old location and source.
void set_simulation_target(standin::TapLocation location, standin::EventSourceRef source) {
  auto& t = target();
  std::lock_guard lk(t.mutex);
  t.location = location;
  t.source = std::move(source);
}

}  // namespace corvane::platform::event_simulation
