// Removal of this process's own channel socket when it ends itself.
#pragma once

#include <expected>
#include <string_view>

#include "vyx_common/io_error.hpp"

namespace corvane::ipc::fs {

// Removes the socket entry of the channel (ipc_socket_path of the effective
// user) through the no-follow descriptor of its directory, and only when
// that directory is a directory owned by the effective user: a directory
// planted by someone else is left alone. A missing entry is no error.
std::expected<void, vyx_common::IoError> remove_own_ipc_socket(std::string_view postfix);

}  // namespace corvane::ipc::fs
