// Directories the product makes for itself in the home directory.
#pragma once

#include <filesystem>

#include "vyx_common/unique_fd.hpp"

namespace vyx_common::detail {

// Opens `dir` by a walk of descriptors, one component at a time, from its
// anchor: the home directory when `dir` lies below it, else the root (or
// the working directory for a relative path). The anchor is opened by its
// path; below it nothing is looked up by path again. With `create`, missing
// components are made with mode 0700 exactly, whatever the umask.
//
// The service runs as root in a home another user may control, so, as ssh
// does with its strict modes, every directory on the way, the anchor
// included, must be owned by root or the effective user and writable by
// nobody else (a sticky directory of root's, such as /tmp, may be
// world-writable: nobody else can rename or remove what is ours in it). A
// symbolic link is followed only when root or the effective user owns it.
// The directory's descriptor, or an invalid one with errno set (ENOENT for
// a missing component without `create`, EPERM for a refused one, ELOOP for
// a link of another user).
UniqueFd open_private_dir(const std::filesystem::path& dir, bool create);

}  // namespace vyx_common::detail
