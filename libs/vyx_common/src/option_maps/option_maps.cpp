/*
 * Guards each option map with its own reader-writer lock and hands out the process-wide maps
 * through accessors, each built on its first call. Lookups return copies that outlive the lock,
 * while read lends the live map to a callback.
 */
#include "vyx_common/option_maps.hpp"
#include "vyx_common/process_global.hpp"

#include <mutex>

namespace vyx_common {

std::optional<std::string> OptionMap::get(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool OptionMap::contains(std::string_view key) const {
  std::shared_lock lk(mu_);
  return values_.contains(std::string(key));
}

OptionValues OptionMap::copy() const {
  std::shared_lock lk(mu_);
  return values_;
}

bool OptionMap::empty() const {
  std::shared_lock lk(mu_);
  return values_.empty();
}

void OptionMap::insert(std::string key, std::string value) {
  std::unique_lock lk(mu_);
  values_.insert_or_assign(std::move(key), std::move(value));
}

// The callback runs under the shared lock, so it must not insert into the same map, which would
// deadlock, nor keep references into it after returning.
void OptionMap::read(const std::function<void(const OptionValues&)>& f) const {
  std::shared_lock lk(mu_);
  f(values_);
}

#define VYX_OPTION_MAP(name)          \
  OptionMap& name() {                 \
    static NoDestructor<OptionMap> m; \
    return *m;                        \
  }
VYX_OPTION_MAP(override_settings_map)
VYX_OPTION_MAP(default_settings_map)
VYX_OPTION_MAP(override_local_settings_map)
VYX_OPTION_MAP(default_local_settings_map)
VYX_OPTION_MAP(override_display_settings_map)
VYX_OPTION_MAP(default_display_settings_map)
VYX_OPTION_MAP(builtin_settings_map)
VYX_OPTION_MAP(preset_string_settings_map)
#undef VYX_OPTION_MAP

}  // namespace vyx_common
