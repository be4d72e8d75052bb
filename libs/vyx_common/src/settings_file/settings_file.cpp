#include "vyx_common/settings_file.hpp"

#include "settings_file/toml_nesting.hpp"
#include "vyx_common/private_dirs.hpp"
#include "vyx_common/escaped_text.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_common/unique_fd.hpp"
#include "vyx_common/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vyx_common {
namespace {

constexpr const char* kTarget = "vyx_common::config";

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string temp_extension(uint64_t attempt) {
  auto& h = platform::hooks();
  auto since = h.system_now().time_since_epoch();
  std::string third = since.count() < 0
                          ? std::to_string(attempt)
                          : std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return std::to_string(h.pid()) + "_ThreadId(" + std::to_string(h.thread_number()) + ")_" + third;
}

}  // namespace

// Creates a fresh temporary file beside the target, in the directory `dir`
// (a descriptor), mode 0600 from the start: no other user may open it
// before the text is in. O_EXCL with O_NOFOLLOW makes sure a file or
// symlink planted under the chosen name is never followed or reused; such
// a name is simply skipped.
int detail::create_temp_file(int dir, const std::filesystem::path& target, std::filesystem::path& tmp) {
  // Names differ by the clock's nanoseconds (or by the attempt number before
  // the epoch), so a free one comes at the first or second try. The bound is
  // ours, not part of the naming rule: it only ends a search that a clock
  // standing still (the same name every time) or a directory full of planted
  // names would make endless, and it is far above any real run of taken
  // names. Running out is the open failure of the store.
  constexpr uint64_t kMaxAttempts = 10000;
  for (uint64_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    tmp = target;
    tmp.replace_extension(temp_extension(attempt));
    const auto name = tmp.filename();
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    int fd;
    do {
      fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

namespace {

std::optional<SettingsFileError> store_at(const std::filesystem::path& target,
                                          const std::expected<std::string, std::string>& text) {
  if (target.empty() || !target.has_relative_path()) return SettingsFileError::BadDirectory;
  // Every step below works in the directory found by this one walk: a link
  // swapped in on the way after it is never followed.
  UniqueFd dir = detail::open_private_dir(target.parent_path(), true);
  if (!dir) return SettingsFileError::CreateDir;
  if (!text) return SettingsFileError::Serialize;
  // A file the load would refuse would lose every setting in it at the next
  // start; keeping the old one loses only this change.
  if (text->size() > kMaxSettingsFileBytes) return SettingsFileError::TooLarge;

  std::filesystem::path tmp;
  UniqueFd fd(detail::create_temp_file(dir.get(), target, tmp));
  if (fd.get() < 0) return SettingsFileError::OpenTemp;
  int rc;
  do {
    rc = ::fchmod(fd.get(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SettingsFileError::SetPermissions;
  if (!write_all(fd.get(), *text)) return SettingsFileError::Write;
  // Flushed before the rename, so a power loss cannot leave an empty file
  // under the target name.
  if (::fsync(fd.get()) != 0) return SettingsFileError::Write;
  if (::close(fd.release()) != 0) return SettingsFileError::Write;
  if (::renameat(dir.get(), tmp.filename().c_str(), dir.get(), target.filename().c_str()) != 0)
    return SettingsFileError::Write;
  if (::fsync(dir.get()) != 0) return SettingsFileError::Write;
  return std::nullopt;
}

}  // namespace

std::string settings_file_error_text(SettingsFileError e, const std::filesystem::path& path) {
  switch (e) {
    case SettingsFileError::Open: return "Failed to load configuration file";
    case SettingsFileError::Read: return "Failed to read configuration file";
    case SettingsFileError::BadToml: return "Bad TOML data";
    case SettingsFileError::BadDirectory:
      return "Bad configuration directory: " + quote_text(path.native()) + " is a root or prefix";
    case SettingsFileError::CreateDir: return "Failed to create directory";
    case SettingsFileError::Serialize: return "Failed to serialize configuration data into TOML";
    case SettingsFileError::OpenTemp: return "Failed to open configuration file";
    case SettingsFileError::SetPermissions: return "Failed to set configuration file permissions";
    case SettingsFileError::Write: return "Failed to write configuration file";
    case SettingsFileError::TooLarge: return "Configuration text too large to be read back";
  }
  return {};
}

namespace detail {

void log_load_failure(const std::filesystem::path& path, SettingsFileError e) {
  LOG_ERROR(kTarget, "Failed to load config '{}': {}", path.native(), settings_file_error_text(e, path));
}

std::optional<toml::table> read_settings_table(const std::filesystem::path& path) {
  // Non-blocking and checked before reading: a FIFO or device planted at
  // the path must not hold the load (and the thread) for ever.
  // The directory by the same checked walk as the store's: a file in a
  // directory another user controls is not read.
  UniqueFd dir = open_private_dir(path.parent_path(), false);
  if (dir && !path.has_filename()) errno = ENOENT;  // the empty path: no home directory
  UniqueFd fd(dir && path.has_filename()
                  ? ::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                  : -1);
  if (fd.get() < 0) {
    if (errno != ENOENT) log_load_failure(path, SettingsFileError::Open);
    return std::nullopt;
  }
  // The file itself must be ours too: in a root-owned sticky folder
  // another user may have left one of theirs under the name.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !private_file(st) || st.st_size > static_cast<off_t>(kMaxSettingsFileBytes)) {
    log_load_failure(path, SettingsFileError::Open);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_load_failure(path, SettingsFileError::Read);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxSettingsFileBytes) {  // grew while being read
      log_load_failure(path, SettingsFileError::Open);
      return std::nullopt;
    }
  }
  fd.reset();
  if (!valid_utf8(text)) {
    log_load_failure(path, SettingsFileError::Read);
    return std::nullopt;
  }
  std::string_view view = text;
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  if (!toml_nesting_within(view)) {
    log_load_failure(path, SettingsFileError::BadToml);
    return std::nullopt;
  }
  try {
    return toml::parse(view, path.native());
  } catch (const toml::parse_error&) {
    log_load_failure(path, SettingsFileError::BadToml);
    return std::nullopt;
  }
}

void store_settings_text(std::string_view suffix, const std::expected<std::string, std::string>& text) {
  auto target = settings_file_path(suffix);
  auto err = store_at(target, text);
  if (err == SettingsFileError::TooLarge)
    LOG_ERROR(kTarget, "Failed to store {} config: its text takes {} bytes, more than the {} a load reads", suffix,
              text->size(), kMaxSettingsFileBytes);
  else if (err)
    LOG_ERROR(kTarget, "Failed to store {} config: {}", suffix, settings_file_error_text(*err, target));
}

}  // namespace detail
}  // namespace vyx_common
