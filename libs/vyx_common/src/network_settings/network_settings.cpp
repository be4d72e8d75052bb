/*
 * Reads and writes single fields of the global Config2 record, and works out the proxy in force
 * from three layers: forced options, the stored record, then defaults. Setters pass a callback
 * that changes the record in place and returns whether anything changed. Getters return copies, so
 * callers hold no reference into the record.
 */
#include "vyx_common/network_settings.hpp"

#include "vyx_common/option_maps.hpp"

#include <mutex>
#include <shared_mutex>

namespace vyx_common {
namespace {

// Runs the setter's rule under the write lock of global_config2 and stores
// when the field changed.
template <class T>
void set_config2_field(T Config2::*field, T value) {
  update_global_config2([&](Config2& c) {
    if (c.*field == value) return false;
    c.*field = std::move(value);
    return true;
  });
}

}  // namespace

int32_t config2_nat_type() {
  return read_global_config2([](const Config2& c) { return c.nat_type; });
}

void config2_set_nat_type(int32_t nat_type) { set_config2_field(&Config2::nat_type, nat_type); }

int32_t config2_serial() {
  int32_t serial = read_global_config2([](const Config2& c) { return c.serial; });
  // Values below 4 read as 3, so 0 gives 3 while 4 stays 4. The stored number itself is not
  // altered.
  return serial < 4 ? 3 : serial;
}

void config2_set_serial(int32_t serial) { set_config2_field(&Config2::serial, serial); }

// The URL alone decides whether there is a proxy: without it a username or password is ignored,
// and with it missing credentials become empty strings.
std::optional<Socks5Server> socks_from_options(const std::map<std::string, std::string>& options) {
  auto url = options.find("proxy-url");
  if (url == options.end()) return std::nullopt;
  auto get = [&](const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  return Socks5Server(url->second, get("proxy-username"), get("proxy-password"));
}

std::optional<Socks5Server> config2_socks() {
  // override_settings_map, global_config2, default_settings_map: all read
  // locks, held together and released in reverse order.
  std::optional<Socks5Server> result;
  override_settings_map().read([&](const OptionValues& overrides) {
    auto forced = socks_from_options(overrides);
    read_global_config2([&](const Config2& c) {
      default_settings_map().read([&](const OptionValues& defaults) {
        if (forced) result = std::move(forced);
        else if (c.socks) result = c.socks;
        else result = socks_from_options(defaults);
      });
      // The answer leaves through the captured result; this value only gives the callback
      // something to return.
      return 0;
    });
  });
  return result;
}

// A key without a default compares unequal to every value, the empty string included, because an
// empty optional never equals a string.
bool option_equals_default(std::string_view key, std::string_view value) {
  return default_settings_map().get(key) == value;
}

void config2_set_socks(std::optional<Socks5Server> socks) {
  // A forced proxy cannot be replaced.
  if (override_settings_map().contains("proxy-url")) return;
  update_global_config2([&](Config2& c) {
    if (c.socks) {
      if (socks == c.socks) return false;
    } else {
      // With nothing stored, clearing changes nothing, and a proxy equal to the defaults is not
      // written, so it keeps following them.
      if (!socks) return false;
      if (option_equals_default("proxy-url", socks->proxy) && option_equals_default("proxy-username", socks->username) &&
          option_equals_default("proxy-password", socks->password))
        return false;
    }
    c.socks = std::move(socks);
    return true;
  });
}

bool unlock_pin_disabled() { return builtin_settings_map().get("disable-unlock-pin") == "Y"; }

std::string config2_unlock_pin() {
  if (unlock_pin_disabled()) return {};
  return read_global_config2([](const Config2& c) { return c.unlock_pin.value(); });
}

void config2_set_unlock_pin(std::string pin) {
  // While the PIN is disabled, writes are dropped and reads give an empty text, but a PIN stored
  // earlier stays in the record.
  if (unlock_pin_disabled()) return;
  set_config2_field(&Config2::unlock_pin, SecretText(std::move(pin)));
}

}  // namespace vyx_common
