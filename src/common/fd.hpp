// The service's name for the shared owned descriptor.
#pragma once

#include "vyx_common/unique_fd.hpp"

namespace corvane::common {

using vyx_common::UniqueFd;

}  // namespace corvane::common
