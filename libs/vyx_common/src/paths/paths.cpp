/*
 * Builds the settings, log and IPC socket paths from the application name, the organisation id and
 * the home directory. Both names live in one process-wide record, each under its own lock, and the
 * accessors return copies, so path building does not hold the two locks together. A missing home
 * directory gives an empty settings path rather than an error.
 */
#include "vyx_common/paths.hpp"

#include "vyx_common/platform.hpp"

#include "vyx_common/process_global.hpp"
#include "vyx_common/utf8.hpp"

#include <mutex>
#include <shared_mutex>

namespace vyx_common {
namespace {

struct Names {
  std::shared_mutex app_mu;
  std::string app{kDefaultAppName};
  std::shared_mutex org_mu;
  std::string org = "com.tovarin";
};

Names& names() {
  static NoDestructor<Names> n;
  return *n;
}

std::string dashes_for_spaces(std::string s) {
  for (auto& c : s)
    if (c == ' ') c = '-';
  return s;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Joins a relative part onto a directory text, adding one "/" only when the
// directory is non-empty and does not already end with one.
std::string join(std::string dir, std::string_view part) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += part;
  return dir;
}

}  // namespace

std::string app_name() {
  auto& n = names();
  std::shared_lock lk(n.app_mu);
  return n.app;
}

bool set_app_name(std::string name) {
  // The name becomes part of directory and file names, so text that would change the path's
  // structure or cut it short is refused, and the old name stays.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  auto& n = names();
  std::unique_lock lk(n.app_mu);
  n.app = std::move(name);
  return true;
}

std::string org_id() {
  auto& n = names();
  std::shared_lock lk(n.org_mu);
  return n.org;
}

std::optional<std::string> home_dir() {
  auto& h = platform::hooks();
  // An empty HOME counts as unset and falls through to the user database.
  if (auto v = h.getenv("HOME"); v && !v->empty()) return v;
  if (auto v = h.user_db_home(); v && !v->empty()) return v;
  return std::nullopt;
}

std::filesystem::path settings_dir(std::string_view name) {
  std::string project;
  // Empty parts are skipped so that no stray dot appears. With the default organisation, an
  // application named "My App" gives "com.tovarin.My-App".
  for (auto part : {dashes_for_spaces(org_id()), dashes_for_spaces(app_name())}) {
    if (part.empty()) continue;
    if (!project.empty()) project += '.';
    project += part;
  }
  auto home = home_dir();
  if (!home) return {};
  std::string dir = join(join(*home, "Library/Application Support"), project);
  // Settings end up under Library/Preferences. The replacement covers the whole text, home
  // directory included, and is skipped when the text is not valid UTF-8.
  if (valid_utf8(dir)) replace_all(dir, "Application Support", "Preferences");
  // An empty name leaves a trailing slash on the directory.
  return std::filesystem::path(dir) / std::filesystem::path(std::string(name));
}

std::filesystem::path settings_file_name(const std::filesystem::path& path) {
  auto file = path.filename();
  if (file.empty() || file == "." || file == "..") return path;
  // The extension is appended, not substituted, so "app.v2" becomes "app.v2.toml". A path without
  // a real file name was returned unchanged above.
  return std::filesystem::path(path.native() + ".toml");
}

std::filesystem::path settings_file_path(std::string_view suffix) {
  std::string name = app_name();
  name += suffix;
  return settings_file_name(settings_dir(name));
}

std::filesystem::path log_dir() {
  if (auto home = home_dir()) return join(*home, "Library/Logs/" + app_name());
  // Without a home directory the settings directory is empty too, so this
  // gives the empty path; kept for the rule's sake.
  auto settings = settings_dir("").native();
  while (settings.size() > 1 && settings.back() == '/') settings.pop_back();
  auto parent = std::filesystem::path(settings);
  if (!parent.has_filename() || parent.filename() == "..") return {};
  return parent.parent_path() / "log";
}

bool is_protected_postfix(std::string_view postfix) {
  return postfix == kServicePostfix || postfix.starts_with("_uinput_");
}

std::string ipc_dir(uint32_t uid, std::string_view postfix) {
  // Protected postfixes share one directory whatever the user id, so processes of different users
  // arrive at the same socket path. Other postfixes get a directory for each user.
  if (is_protected_postfix(postfix)) return "/tmp/" + app_name() + "-service";
  return "/tmp/" + app_name() + "-" + std::to_string(uid);
}

std::string ipc_socket_path(std::string_view postfix) {
  std::string name = "ipc";
  name += postfix;
  // For effective user 501, application "App" and an unprotected postfix "_x", this gives
  // "/tmp/App-501/ipc_x".
  return join(ipc_dir(platform::hooks().effective_uid(), postfix), name);
}

}  // namespace vyx_common
