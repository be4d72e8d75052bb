#include "vyx_common/settings_file.hpp"

#include "platform/private_dirs.hpp"
#include "vyx_common/escaped_text.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_common/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vyx_common {
namespace {

constexpr const char* kTarget = "vyx_common::config";

// A path as a quoted, escaped text, for error messages.
std::string quoted(const std::string& s) { return "\"" + escape_text(s) + "\""; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether that worked.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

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

// Creates a fresh temporary file beside the target, mode 0600 from the
// start: no other user may open it before the text is in. O_EXCL with
// O_NOFOLLOW makes sure a file or symlink planted under the chosen name is
// never followed or reused; such a name is simply skipped.
int detail::create_temp_file(const std::filesystem::path& target, std::filesystem::path& tmp) {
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
    struct stat st;
    if (::lstat(tmp.c_str(), &st) == 0) continue;
    int fd;
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

namespace {

bool sync_dir(const std::filesystem::path& dir) {
  const char* d = dir.empty() ? "." : dir.c_str();
  Fd fd(::open(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  if (::fsync(fd.get()) != 0) return false;
  return fd.close();
}

std::optional<SettingsFileError> store_at(const std::filesystem::path& target,
                                          const std::expected<std::string, std::string>& text) {
  if (target.empty() || !target.has_relative_path()) return SettingsFileError::BadDirectory;
  auto parent = target.parent_path();
  if (!parent.empty() && !detail::create_private_dirs(parent)) return SettingsFileError::CreateDir;
  if (!text) return SettingsFileError::Serialize;

  std::filesystem::path tmp;
  Fd fd(detail::create_temp_file(target, tmp));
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
  if (!fd.close()) return SettingsFileError::Write;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return SettingsFileError::Write;
  if (!sync_dir(parent)) return SettingsFileError::Write;
  return std::nullopt;
}

}  // namespace

std::string settings_file_error_text(SettingsFileError e, const std::filesystem::path& path) {
  switch (e) {
    case SettingsFileError::Open: return "Failed to load configuration file";
    case SettingsFileError::Read: return "Failed to read configuration file";
    case SettingsFileError::BadToml: return "Bad TOML data";
    case SettingsFileError::BadDirectory:
      return "Bad configuration directory: " + quoted(path.native()) + " is a root or prefix";
    case SettingsFileError::CreateDir: return "Failed to create directory";
    case SettingsFileError::Serialize: return "Failed to serialize configuration data into TOML";
    case SettingsFileError::OpenTemp: return "Failed to open configuration file";
    case SettingsFileError::SetPermissions: return "Failed to set configuration file permissions";
    case SettingsFileError::Write: return "Failed to write configuration file";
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
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) log_load_failure(path, SettingsFileError::Open);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxSettingsFileBytes)) {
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
  fd.close();
  if (!valid_utf8(text)) {
    log_load_failure(path, SettingsFileError::Read);
    return std::nullopt;
  }
  std::string_view view = text;
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  try {
    return toml::parse(view, path.native());
  } catch (const toml::parse_error&) {
    log_load_failure(path, SettingsFileError::BadToml);
    return std::nullopt;
  }
}

void store_settings_text(std::string_view suffix, const std::expected<std::string, std::string>& text) {
  auto target = settings_file_path(suffix);
  if (auto err = store_at(target, text))
    LOG_ERROR(kTarget, "Failed to store {} config: {}", suffix, settings_file_error_text(*err, target));
}

}  // namespace detail
}  // namespace vyx_common
