// Types that Data messages carry but that belong to other modules.
#pragma once

#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/config_json.hpp"
#include "vyx_common/json/codec.hpp"

namespace corvane {

// Interim stand-in for the file-transfer job command until it lands.
struct FS {
  friend bool operator==(const FS&, const FS&) = default;
};

// Reference-counted immutable bytes; a hold is released with its holder.
using SharedBytes = vyx_common::json::SharedBytes;

}  // namespace corvane
