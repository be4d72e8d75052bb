// Displays as the desktop platform offers them: the online list, each
// display's UUID text, its gamma transfer tables, the colour-profile reset and
// the reconfiguration callbacks.
//
// Error results are platform codes: 0 is success, anything else a failure
// (the code is only logged).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace standin {

using DisplayId = uint32_t;
using PlatformError = int32_t;

inline constexpr PlatformError kSuccess = 0;
// The generic failure code of the display and event services.
inline constexpr PlatformError kFailure = 1000;

// Reconfiguration flags. The callback runs once with kBeginConfiguration set
// before a change and once more, with the flags of the change, after it.
inline constexpr uint32_t kBeginConfiguration = 0x1;
inline constexpr uint32_t kSetModeFlag = 0x8;
inline constexpr uint32_t kAddFlag = 0x10;
inline constexpr uint32_t kRemoveFlag = 0x20;

using ReconfigurationCallback = void (*)(DisplayId display, uint32_t flags, void* user);

class Displays {
 public:
  virtual ~Displays() = default;

  // The online displays in the platform's order; empty when there are none.
  virtual std::vector<DisplayId> online_displays() = 0;
  // The string form of the display's UUID; nullopt when the display has no
  // UUID (or no string form could be made).
  virtual std::optional<std::string> display_uuid_text(DisplayId display) = 0;
  // Samples a gamma table of the display can hold; 0 when it has none.
  virtual uint32_t gamma_table_capacity(DisplayId display) = 0;
  // Fills the three arrays (each at least `capacity` long) and sets
  // `sample_count`; non-zero on failure, the arrays then undefined.
  virtual PlatformError get_transfer_table(DisplayId display, uint32_t capacity, std::span<float> red,
                                           std::span<float> green, std::span<float> blue,
                                           uint32_t& sample_count) = 0;
  // Sets the three tables, each red.size() samples long; non-zero on failure.
  virtual PlatformError set_transfer_table(DisplayId display, std::span<const float> red,
                                           std::span<const float> green, std::span<const float> blue) = 0;
  // Puts every display's gamma back to its colour profile.
  virtual void restore_color_sync_settings() = 0;
  virtual PlatformError register_reconfiguration_callback(ReconfigurationCallback callback, void* user) = 0;
  virtual PlatformError remove_reconfiguration_callback(ReconfigurationCallback callback, void* user) = 0;
};

}  // namespace standin
