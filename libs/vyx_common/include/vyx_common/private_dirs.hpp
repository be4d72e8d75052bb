// Directories the product makes for itself in the home directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "vyx_common/unique_fd.hpp"

namespace vyx_common::detail {

// Opens `dir` by a walk of descriptors from "/", one component at a time,
// the home directory's own components included (a relative path is taken
// from the working directory's path). Nothing is looked up by a path of
// more than one component. With `create`, missing components below the
// home directory (or, for a `dir` outside it, below "/") are made with
// mode 0700 exactly, whatever the umask; the home directory itself is
// never made.
//
// The service runs as root in a home another user may control, so, as ssh
// does with its strict modes, every directory on the way, "/" and the home
// directory included, must be owned by root or the effective user and
// writable by nobody else (a sticky directory of root's, such as /tmp, may
// be world-writable: nobody else can rename or remove what is ours in it).
// A symbolic link is followed only when root or the effective user owns
// it; its target is walked the same way (an absolute one from "/" again, a
// relative one from the directory holding the link), at most 40 links in
// one walk. ".." goes back to the directory the walk came from (at "/" it
// stays there); it is never looked up.
// The directory's descriptor, or an invalid one with errno set (ENOENT for
// a missing component without `create`, EPERM for a refused one, ELOOP for
// a link of another user or too many links).
UniqueFd open_private_dir(const std::filesystem::path& dir, bool create);

// Whether a file found in such a directory may be taken as ours: a regular
// file, owned by root or the effective user and writable by nobody else. A
// root-owned sticky directory lets another user leave a file of theirs in
// it; that file is never read or written as ours. False with errno set
// (EINVAL: not a regular file; EPERM: another user's or writable by others).
bool private_file(const struct stat& st);

}  // namespace vyx_common::detail
