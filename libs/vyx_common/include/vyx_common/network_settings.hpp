// Single settings of Config2: NAT type, serial, proxy and unlock PIN. Every
// setter stores Config2 only when the value changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vyx_common/config2.hpp"

namespace vyx_common {

// NAT types as the NAT-type test stores them.
inline constexpr int32_t UNKNOWN_NAT = 0;
inline constexpr int32_t ASYMMETRIC = 1;
inline constexpr int32_t SYMMETRIC = 2;

int32_t config2_nat_type();
void config2_set_nat_type(int32_t nat_type);

// The stored serial, but anything below 4 reads as 3.
int32_t config2_serial();
void config2_set_serial(int32_t serial);

// The proxy in force: forced by the override map's "proxy-url", else the
// stored one, else the default map's.
std::optional<Socks5Server> config2_socks();
// Stores a proxy unless one is forced; a value equal to the default map's
// proxy is not stored when none is stored yet.
void config2_set_socks(std::optional<Socks5Server> socks);
// The proxy a map defines through "proxy-url", "proxy-username" and
// "proxy-password".
std::optional<Socks5Server> socks_from_options(const std::map<std::string, std::string>& options);
// Whether default_settings_map holds the key with exactly this value.
bool option_equals_default(std::string_view key, std::string_view value);

// The built-in switch "disable-unlock-pin" is "Y".
bool unlock_pin_disabled();
// The unlock PIN; the empty text while disabled.
std::string config2_unlock_pin();
// Sets the unlock PIN; ignored while disabled.
void config2_set_unlock_pin(std::string pin);

}  // namespace vyx_common
