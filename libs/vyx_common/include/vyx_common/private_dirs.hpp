// Directories the product makes for itself in the home directory.
#pragma once

#include <filesystem>

namespace vyx_common::detail {

// Creates `dir` and every missing ancestor with mode 0700 exactly, whatever
// the process's umask; directories that exist are left as they are. False
// with errno set on failure.
bool create_private_dirs(const std::filesystem::path& dir);

}  // namespace vyx_common::detail
