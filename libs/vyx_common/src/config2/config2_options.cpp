// The option layers of Config2: override map, then the record's stored
// options, then the default map.
#include "vyx_common/config2.hpp"

#include "vyx_common/option_layers.hpp"

namespace vyx_common {

std::string config2_option(const std::string& key) {
  return read_global_config2([&](const Config2& c) {
    return lookup_option_in_layers(override_settings_map(), c.options, default_settings_map(), key).value_or("");
  });
}

OptionValues config2_options() {
  OptionValues merged = default_settings_map().copy();
  read_global_config2([&](const Config2& c) {
    for (const auto& [k, v] : c.options) merged.insert_or_assign(k, v);
  });
  for (auto& [k, v] : override_settings_map().copy()) merged.insert_or_assign(k, std::move(v));
  return merged;
}

void config2_set_option(std::string key, std::string value) {
  // The rule is applied before global_config2 is locked: no map lock is
  // ever held while waiting for the record.
  const bool keep = option_should_be_stored(override_settings_map(), key, default_settings_map(), value);
  update_global_config2([&](Config2& c) {
    if (!keep || value.empty()) return remove_option_entry(c.options, key).has_value();
    auto it = c.options.find(key);
    if (it != c.options.end() && it->second == value) return false;
    c.options.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

bool config2_set_options(OptionValues options) {
  std::erase_if(options, [](const auto& entry) {
    return !option_should_be_stored(override_settings_map(), entry.first, default_settings_map(), entry.second);
  });
  bool unchanged = false;
  const bool changed = update_global_config2([&](Config2& c) {
    if (config_maps_equal(c.options, options)) {
      unchanged = true;
      return false;
    }
    c.options = std::move(options);
    return true;
  });
  return changed || unchanged;
}

}  // namespace vyx_common
