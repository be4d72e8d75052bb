// Names of the places the product's processes share: the application name,
// the per-user settings directory and files, the log directory and the IPC
// socket directories. These functions only compute names; they create,
// check or remove nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyx_common {

// The product's own application name; a custom client configuration may
// replace it for the process (set_app_name).
inline constexpr std::string_view kDefaultAppName = "Corvane";

// The process-wide application name, initially kDefaultAppName. It names the
// settings directory and files, the log directory and the IPC directories.
std::string app_name();
// Replaces the application name when `name` is a single path component
// (non-empty, no "/", no NUL, not "." or ".."); otherwise keeps the current
// name and returns false. Since the name becomes part of paths that a root
// process writes, nothing else may be accepted.
bool set_app_name(std::string name);
// The organisation identifier "com.tovarin".
std::string org_id();

// HOME when set and non-empty, else the user database's home of the real
// user id when non-empty, else none.
std::optional<std::string> home_dir();

// The settings directory (home/Library/Preferences/<org_id>.<app_name>, with
// spaces in either name replaced by "-") with `name` appended as one more
// component (a name beginning with "/" replaces the directory). Without a
// home directory: the empty path.
std::filesystem::path settings_dir(std::string_view name);
// The path with ".toml" appended to its last component (x.y -> x.y.toml);
// a path whose last component is not a plain name is returned unchanged.
std::filesystem::path settings_file_name(const std::filesystem::path& path);
// settings_file_name(settings_dir(app_name() + suffix)); suffixes in use:
// "" (Config), "2" (Config2), "_local", "_hwcodec".
std::filesystem::path settings_file_path(std::string_view suffix);

// home/Library/Logs/<app_name>; without a home directory the empty path.
std::filesystem::path log_dir();
// The postfix of the service's own IPC channel.
inline constexpr std::string_view kServicePostfix = "_service";
// The protected channels: kServicePostfix and every postfix beginning
// "_uinput_". Their peers are checked, and their sockets live in a
// root-owned directory.
bool is_protected_postfix(std::string_view postfix);
// Protected channels live in "/tmp/<app_name>-service"; every other postfix
// in "/tmp/<app_name>-<uid>".
std::string ipc_dir(uint32_t uid, std::string_view postfix);
// ipc_dir(effective uid, postfix) + "/ipc" + postfix.
std::string ipc_socket_path(std::string_view postfix);

}  // namespace vyx_common
