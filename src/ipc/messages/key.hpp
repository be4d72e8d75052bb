// Keys and pointer buttons of the keyboard and mouse messages. Neither is an
// adjacently tagged enum: a variant without data is its bare name, one with
// data a single-member object named after the variant. `tactyl::Key` belongs
// to the keyboard simulation library; the messages carry it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "tactyl/key.hpp"

namespace corvane::ipc::messages {

enum class PointerButton : uint8_t {
  Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight,
};

inline constexpr std::array<std::string_view, 9> pointer_button_names = {
    "Left", "Middle", "Right", "Back", "Forward",
    "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight",
};

inline constexpr std::string_view pointer_button_name(PointerButton b) {
  return pointer_button_names[static_cast<size_t>(b)];
}

}  // namespace corvane::ipc::messages
