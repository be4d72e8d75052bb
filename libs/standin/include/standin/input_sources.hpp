// Keyboard input sources and key translation: which layout is current, its
// identifier, its key-layout data and the translation of a key code into the
// characters it types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "standin/displays.hpp"

namespace standin {

// A layout's key-layout data; only the platform's translation reads it.
class KeyLayoutData {
 public:
  virtual ~KeyLayoutData() = default;
};

struct InputSource {
  // The identifier's UTF-8 bytes as the platform hands them over; nullopt
  // when the source has none.
  std::optional<std::string> identifier;
  // Null when the source carries no key-layout data.
  std::shared_ptr<const KeyLayoutData> layout_data;
};
using InputSourceRef = std::shared_ptr<const InputSource>;

enum class CurrentSource {
  Keyboard,                        // the current keyboard input source
  KeyboardLayout,                  // the current keyboard layout
  AsciiCapableKeyboardLayout,      // the current ASCII-capable keyboard layout
};

enum class KeyAction : uint16_t { Down = 0, Up = 1, AutoKey = 2, Display = 3 };

class InputSources {
 public:
  virtual ~InputSources() = default;

  // Null when there is no such source.
  virtual InputSourceRef copy_current(CurrentSource which) = 0;
  // The hardware keyboard type the translation is asked for.
  virtual uint32_t keyboard_type() = 0;
  // Translates one key code; fills `out` with at most `max_length` UTF-16
  // units and carries `dead_key_state` across calls. Non-zero on failure.
  virtual PlatformError translate_key(const KeyLayoutData& layout, uint16_t keycode, KeyAction action,
                                      uint32_t modifier_key_state, uint32_t keyboard_type, uint32_t options,
                                      uint32_t& dead_key_state, size_t max_length, std::u16string& out) = 0;
};

}  // namespace standin
