// Devices trusted for 90 days, kept sealed in Config2 as a compact JSON list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx_common {

struct TrustedDevice {
  std::vector<uint8_t> hwid;  // the key by which devices are removed
  int64_t time = 0;           // when trusted, ms since the Unix epoch
  std::string id;
  std::string name;
  std::string platform;

  bool operator==(const TrustedDevice&) const = default;
};

inline constexpr int64_t kTrustPeriodMs = 7'776'000'000;        // 90 days
inline constexpr size_t kMaxTrustedDevicesJson = 1'048'576;     // bytes

// Current wall-clock time in ms since the epoch; 0 before the epoch.
int64_t trusted_devices_now_ms();
// Whether a device trusted at `time` has expired at `now`. Written as a
// subtraction: `time` comes from outside and may be near the top of the range.
constexpr bool trusted_device_expired(int64_t time, int64_t now) { return time < now - kTrustPeriodMs; }
// The unexpired entries, in order.
std::vector<TrustedDevice> drop_expired_trusted_devices(std::vector<TrustedDevice> list, int64_t now);

// The compact JSON array of the list ("[]" when empty).
std::string trusted_devices_to_json(const std::vector<TrustedDevice>& list);
// Reads a list written by any version: object elements with the five members
// in any order (others skipped) or five-element arrays; "hwid" as numbers or
// a string. None when the text is rejected.
std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text);

// Replaces the stored list (expired entries dropped first).
void set_trusted_devices(std::vector<TrustedDevice> list);
// The current list: cached, or opened from Config2 on first use.
std::vector<TrustedDevice> config2_trusted_devices();
// The JSON text of the current list.
std::string trusted_devices_json();
// Removes every device whose hwid equals one of the given ones and stores
// the rest.
void remove_trusted_devices(const std::vector<std::vector<uint8_t>>& hwids);

}  // namespace vyx_common
