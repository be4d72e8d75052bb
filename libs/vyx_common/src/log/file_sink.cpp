/*
 * Formats log records and appends them to a file that is exchanged when the local date of a line
 * differs from the day the file was started. start opens the directory once, moves aside a file
 * left by an earlier run and opens a new one; from then on sink_it_ drives rotation and writing.
 * File operations go through the directory descriptor and not the path, so they stay in the same
 * directory even if the path is later renamed. base_sink calls sink_it_ with its mutex held, which
 * is what guards fd_ and started_.
 */
#include "log/file_sink.hpp"

#include "vyx_common/private_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

namespace vyx_common::log {
namespace {

std::tm local_tm(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // to_time_t may round
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string stamp(std::chrono::system_clock::time_point t, const char* fmt) {
  std::tm tm = local_tm(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

bool same_local_date(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  std::tm x = local_tm(a), y = local_tm(b);
  return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday;
}

const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    // spdlog's err and critical both end up here, so critical lines are labelled ERROR.
    default: return "ERROR";
  }
}

// <base>_r<stamp>[_<n>].log: the stamp text and the counter, for ordering.
struct Rotated {
  std::string name, stamp;
  unsigned long counter;
};

// With base "app", the name "app_r2026-01-02_03-04-05_3.log" gives stamp "2026-01-02_03-04-05" and
// counter 3; without "_3" the counter is 0. "app_rCURRENT.log" is refused because "CURRENT" is
// shorter than the stamp, so the file in use never becomes a candidate for removal.
std::optional<Rotated> parse_rotated(const std::string& name, const std::string& base) {
  std::string prefix = base + "_r";
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
  std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  static constexpr std::string_view shape = "0000-00-00_00-00-00";
  if (middle.size() < shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = middle[i] >= '0' && middle[i] <= '9';
    // A '0' in shape stands for any digit, and the other characters must match exactly.
    if (shape[i] == '0' ? !digit : middle[i] != shape[i]) return std::nullopt;
  }
  std::string rest = middle.substr(shape.size());
  unsigned long counter = 0;
  if (!rest.empty()) {
    // Needs an underscore and 1 to 11 digits. The upper limit keeps stoul within a 64-bit unsigned
    // long, where a longer run of digits could make it throw.
    if (rest.size() < 2 || rest[0] != '_' || rest.size() > 12) return std::nullopt;
    for (size_t i = 1; i < rest.size(); ++i)
      if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    counter = std::stoul(rest.substr(1));
  }
  return Rotated{name, middle.substr(0, shape.size()), counter};
}

// Birth time where the file system keeps it, else the last change.
std::chrono::system_clock::time_point file_start_time(int dir, const std::string& name) {
  struct statx stx{};
  if (statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0)
    return std::chrono::system_clock::now();
  // stx_mask reports which fields the file system really filled in, so the birth time is used only
  // when its bit is set.
  auto ts = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  return std::chrono::system_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                   std::chrono::nanoseconds(ts.tv_nsec)));
}

bool exists_nofollow(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names in the directory `dir` (a descriptor, left open).
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so it gets a duplicate and dir stays open.
  // Both share one read position, hence the rewind: without it a second listing would begin where
  // the first one ended.
  int fd = ::dup(dir);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

}  // namespace

std::string format_log_line(const spdlog::details::log_msg& msg) {
  using namespace std::chrono;
  auto t = msg.time;
  std::tm tm = local_tm(t);
  auto micros = duration_cast<microseconds>(t.time_since_epoch()).count() % 1000000;
  // The remainder keeps the sign of a time before 1970: -1 microsecond gives -1 and is lifted to
  // 999999, matching local_tm, which rounds down to the earlier second.
  if (micros < 0) micros += 1000000;
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  long off = tm.tm_gmtoff / 60;
  // The sign is taken before the offset is made positive, so hours and minutes print without one
  // of their own: -12600 seconds is -210 minutes and appears as "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char head[64];
  std::snprintf(head, sizeof head, "[%s.%06lld %c%02ld:%02ld] ", date, static_cast<long long>(micros), sign, off / 60,
                off % 60);
  std::string line = head;
  line += level_name(msg.level);
  line += " [";
  line += msg.source.filename != nullptr ? msg.source.filename : "<unnamed>";
  line += ':';
  line += std::to_string(msg.source.filename != nullptr ? msg.source.line : 0);
  line += "] ";
  line.append(msg.payload.data(), msg.payload.size());
  line += '\n';
  return line;
}

std::shared_ptr<RotatingFileSink> RotatingFileSink::start(const std::filesystem::path& dir, std::string base,
                                                          time_point now) {
  // Every file of the sink lives in the directory found by this one walk.
  UniqueFd dir_fd = detail::open_private_dir(dir, true);
  if (!dir_fd) return nullptr;
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(dir, std::move(base), std::move(dir_fd)));
  const int at = sink->dir_fd_.get();
  // Must come before open_current, which opens for appending and would otherwise continue the old
  // file. The name takes the old file's own start time, not now, so it sorts correctly among the
  // rotated ones.
  if (exists_nofollow(at, sink->current_name())) sink->rotate_file(file_start_time(at, sink->current_name()));
  if (!sink->open_current(now)) return nullptr;
  return sink;
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileSink::current_name() const { return base_ + "_rCURRENT.log"; }

std::filesystem::path RotatingFileSink::current_path() const { return dir_ / current_name(); }

bool RotatingFileSink::open_current(time_point started) {
  // Set even if the open fails. sink_it_ then sees a matching date and drops the day's lines
  // without trying the open again for each of them.
  started_ = started;
  // In a root-owned sticky folder another user may put a file of theirs, a
  // world-writable one of root's (by a hard link) or a FIFO under the name
  // between the rotation and this open: such a file is not written to
  // (no log file, as for any open failure), and a FIFO does not hold the
  // open.
  UniqueFd fd(::openat(dir_fd_.get(), current_name().c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !detail::private_file(st)) return false;
  // fd_ takes the descriptor only after the check, so a refused file leaves it at -1, the value
  // sink_it_ reads as "no file".
  fd_ = fd.release();
  return true;
}

void RotatingFileSink::rotate_file(time_point started) {
  std::string stem = base_ + "_r" + stamp(started, "%Y-%m-%d_%H-%M-%S");
  std::string target = stem + ".log";
  // Tries <stem>.log, then <stem>_1.log, <stem>_2.log and so on until a name is free, as renameat
  // would silently replace an existing target.
  for (unsigned n = 1; exists_nofollow(dir_fd_.get(), target); ++n) target = stem + "_" + std::to_string(n) + ".log";
  ::renameat(dir_fd_.get(), current_name().c_str(), dir_fd_.get(), target.c_str());
  remove_old();
}

void RotatingFileSink::remove_old() {
  std::vector<Rotated> rotated;
  for (const auto& name : names_in(dir_fd_.get()))
    if (auto r = parse_rotated(name, base_)) rotated.push_back(std::move(*r));
  if (rotated.size() <= kKeepRotated) return;
  std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
    // Newest first. Stamps have a fixed width with the year in front, so comparing them as text
    // orders them by time; counters are compared as numbers, which puts _10 after _9.
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.counter > b.counter;
  });
  for (size_t i = kKeepRotated; i < rotated.size(); ++i) ::unlinkat(dir_fd_.get(), rotated[i].name.c_str(), 0);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // Uses the time of the line, not the clock at writing, so a queued line is judged by when it was
  // logged. Any difference counts, including a line dated before the file's day.
  if (!same_local_date(msg.time, started_)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // rotate_file needs the old started_ for the file name, so it has to run before open_current
    // overwrites it.
    rotate_file(started_);
    open_current(msg.time);
  }
  if (fd_ < 0) return;
  std::string line = format_log_line(msg);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // disk full, file gone: the line is dropped
    // write may take only part of the line; the loop goes on with the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vyx_common::log
