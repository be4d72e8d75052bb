// Option lookup through three layers: the override map, the stored options
// of a record, then the default map. Shared by Config2 and the per-user
// local settings. Keys are compared as exact bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyx_common/option_maps.hpp"

namespace vyx_common {

// The value of the first layer holding the key (an empty value counts and
// hides the layers below). The caller holds the lock of `stored`; the
// override map's read lock is held while the default map is read.
std::optional<std::string> lookup_option_in_layers(const OptionMap& overrides, const OptionValues& stored,
                                                   const OptionMap& defaults, std::string_view key);
// Whether the value belongs in the stored layer: not when the key is forced
// by the override map, nor when it equals the key's default. Takes the two
// map locks one after the other.
bool option_should_be_stored(const OptionMap& overrides, std::string_view key, const OptionMap& defaults,
                             std::string_view value);
// Removes the key; its old value, or none.
std::optional<std::string> remove_option_entry(OptionValues& map, std::string_view key);

}  // namespace vyx_common
