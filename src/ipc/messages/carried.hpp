// Types that Data messages carry but that belong to other modules.
#pragma once

#include "ipc/messages/fs_command.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/config_json.hpp"
#include "vyx_common/json/codec.hpp"
#include "vyx_common/option_maps.hpp"

namespace corvane::ipc::messages {

// Reference-counted immutable bytes; a hold is released with its holder.
using SharedBytes = vyx_common::json::SharedBytes;
// Options carried in messages, key to value as the settings store keeps
// them; a repeated key read from JSON: the last wins.
using vyx_common::OptionValues;

}  // namespace corvane::ipc::messages
