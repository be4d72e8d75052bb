// The service's name for the shared I/O error value.
#pragma once

#include "vyx_common/io_error.hpp"

namespace corvane::common {

using vyx_common::error_kind_name;
using vyx_common::error_kind_of_errno;
using vyx_common::ErrorKind;
using vyx_common::IoError;
using vyx_common::os_error_message;

}  // namespace corvane::common
