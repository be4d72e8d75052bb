// The keyboard simulation object: it turns keys into the platform's virtual
// key codes, characters into key codes through the current keyboard layout,
// and posts keyboard events marked as the product's own (source user-data
// field 42 = 100, which the input blocking of privacy mode lets through).
// One process-wide instance, behind a mutex, is created on first use.
// Logs under "tactyl::macos::macos_impl".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "standin/events.hpp"
#include "standin/input_sources.hpp"
#include "tactyl/key.hpp"

namespace tactyl {

// The key code that means "no key".
inline constexpr uint16_t kNoKeyCode = 0xFFFF;
// The mark of the product's own events in the source user-data field.
inline constexpr int64_t kOwnEventMark = 100;

using KeyboardMap = std::unordered_map<char32_t, uint16_t>;

class Tactyl {
 public:
  // Reads the double-click interval and creates the event source.
  Tactyl();

  // Absent when the platform refused to create it.
  standin::EventSourceRef source;
  // The pointer operations are not part of this program; they start here.
  std::optional<uint64_t> pointer_last_click;  // monotonic ms
  uint64_t pointer_click_count = 1;
  uint64_t modifier_flags = 0;
  // When set, posted events keep their own flags.
  bool flags_disabled = false;
  uint32_t double_click_ms = 500;
  // Input-source identifier to that layout's map; filled on demand, never emptied.
  std::map<std::string, KeyboardMap, std::less<>> layout_key_maps;
};

// The platform key code of the key, kNoKeyCode for none.
uint16_t keycode_for_key(Tactyl& tactyl, const Key& key);
// The key code that types the character; kNoKeyCode for none.
uint16_t keycode_for_char(Tactyl& tactyl, char32_t c);
// The characters the layout's key codes 0..127 type without modifiers; where
// several keys type one character the highest code wins.
KeyboardMap create_keyboard_map(std::string_view identifier, const standin::KeyLayoutData& layout);
// Applies the flags rule, marks the event as ours and posts it at the HID tap.
void post_event(uint64_t modifier_flags, bool flags_disabled, standin::EventRef event, uint16_t keycode);
// The key's debug text: its kind's name, Layout('a'), Raw(53).
std::string fmt_key_debug(const Key& key);

struct SharedTactyl {
  std::mutex mutex;  // held for the whole of one operation
  Tactyl tactyl;
};
// The process-wide instance, created on first use and never destroyed.
SharedTactyl& shared_tactyl();

}  // namespace tactyl
