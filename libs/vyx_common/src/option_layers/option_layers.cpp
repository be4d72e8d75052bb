#include "vyx_common/option_layers.hpp"

namespace vyx_common {

std::optional<std::string> lookup_option_in_layers(const OptionMap& overrides, const OptionValues& stored,
                                                   const OptionMap& defaults, std::string_view key) {
  std::optional<std::string> result;
  // One key for the three maps: most option names are too long to be kept
  // in the string itself, and every copy would be an allocation.
  const std::string name(key);
  overrides.read([&](const OptionValues& forced) {
    auto it = forced.find(name);
    if (it != forced.end()) {
      result = it->second;
      return;
    }
    if (auto s = stored.find(name); s != stored.end()) {
      result = s->second;
      return;
    }
    // Taken while the override map's lock is still held.
    defaults.read([&](const OptionValues& dflt) {
      if (auto d = dflt.find(name); d != dflt.end()) result = d->second;
    });
  });
  return result;
}

bool option_should_be_stored(const OptionMap& overrides, std::string_view key, const OptionMap& defaults,
                             std::string_view value) {
  if (overrides.contains(key)) return false;
  auto dflt = defaults.get(key);
  return !(dflt && *dflt == value);
}

std::optional<std::string> remove_option_entry(OptionValues& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  std::string old = std::move(it->second);
  map.erase(it);
  return old;
}

}  // namespace vyx_common
