#include "log/file_sink.hpp"
#include "log/filter.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"

#include "vyx_common/unique_fd.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/process_tools.hpp"
#include "vyx_test/test_home.hpp"
#include "vyx_test/watchdog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace vyx_common;
using namespace vyx_common::log;
namespace fs = std::filesystem;
using spdlog::level::level_enum;

namespace {

using vyx_test::dir_names;
using vyx_test::read_file;

void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

using Clock = std::chrono::system_clock;
Clock::time_point at(int64_t unix_seconds, int64_t micros = 0) {
  return Clock::time_point(std::chrono::seconds(unix_seconds) + std::chrono::microseconds(micros));
}

spdlog::details::log_msg msg_at(Clock::time_point t, std::string_view text) {
  return spdlog::details::log_msg(t, spdlog::source_loc{}, "t", level_enum::info, text);
}

// A home, an executable name and (optionally) APP_LOG for init_log.
struct LogHome : vyx_test::TestHome {
  explicit LogHome(std::optional<std::string> app_log = std::nullopt) {
    set_env("APP_LOG", std::move(app_log));
    platform::hooks().program_arg0 = [] { return std::string("/opt/bin/service.bin"); };
  }
  fs::path current() const { return fs::path(dir()) / "Library/Logs/Corvane/service/service_rCURRENT.log"; }
};

}  // namespace

TEST(LogFilter, ParsesSpecifications) {
  auto f = parse_log_filter(" info , vyx_common::config=TRACE,libcorvane::ipc=off");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("vyx_common::config"), level_enum::trace);
  EXPECT_EQ(f->level_for("vyx_common::config::permanent_password"), level_enum::trace);
  EXPECT_EQ(f->level_for("vyx_common::configx"), level_enum::info);
  EXPECT_EQ(f->level_for("libcorvane::ipc::ipc_auth"), level_enum::off);
  EXPECT_EQ(f->level_for("libcorvane"), level_enum::info);

  auto bare = parse_log_filter("libcorvane,libcorvane::ipc=warn");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->level_for("libcorvane::common"), level_enum::trace);
  EXPECT_EQ(bare->level_for("libcorvane::ipc"), level_enum::warn);
  EXPECT_EQ(bare->level_for("vyx_common"), level_enum::off);

  for (const char* bad : {"", " , ", "debug,x=loud", "x=", "=debug", "a=b=c", "bad target"})
    EXPECT_FALSE(parse_log_filter(bad)) << bad;

  auto d = default_log_filter();
  EXPECT_EQ(d.level_for("vyx_common::config"), level_enum::debug);
  for (auto t : {kHttpClientTarget, kTlsTarget, kWebRtcTarget}) EXPECT_EQ(d.level_for(t), level_enum::warn) << t;
}

TEST(LogLine, Format) {
  set_tz("XYZ-05:30");
  // 2026-12-21 05:04:01.000042 UTC
  spdlog::details::log_msg m(at(1797829441, 42), spdlog::source_loc{"libs/a.cpp", 12, "f"}, "t",
                             level_enum::debug, "hello");
  EXPECT_EQ(format_log_line(m), "[2026-12-21 10:34:01.000042 +05:30] DEBUG [libs/a.cpp:12] hello\n");
  set_tz("XYZ+03:00");
  struct Case {
    level_enum level;
    const char* name;
  } cases[] = {{level_enum::err, "ERROR"}, {level_enum::critical, "ERROR"}, {level_enum::warn, "WARN"},
               {level_enum::info, "INFO"}, {level_enum::trace, "TRACE"}};
  for (auto c : cases) {
    spdlog::details::log_msg n(at(1797829441, 999999), spdlog::source_loc{}, "t", c.level, "x");
    EXPECT_EQ(format_log_line(n), std::string("[2026-12-21 02:04:01.999999 -03:00] ") + c.name + " [<unnamed>:0] x\n");
  }
}

TEST(LogInit, DefaultFilterToFileWithRelativeSourcePaths) {
  LogHome home;
  LOG_DEBUG("vyx_common::config", "before init");  // goes nowhere
  init_log(false, "service");
  LOG_DEBUG("vyx_common::config", "config debug");
  LOG_DEBUG(kTlsTarget, "tls debug");
  LOG_WARN(kTlsTarget, "tls warn");
  {
    vyx_test::LogCapture cap;  // sees everything, the file still only what the filter lets through
    LOG_TRACE("vyx_common::config", "config trace");
    EXPECT_EQ(cap.count("config trace"), 1u);
  }
  init_log(false, "other");  // changes nothing
  LOG_INFO("libcorvane::ipc", "after second init");

  auto text = read_file(home.current());
  EXPECT_EQ(text.find("before init"), std::string::npos);
  EXPECT_NE(text.find("] DEBUG [libs/vyx_common/tests/log_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("] config debug\n"), std::string::npos);
  EXPECT_EQ(text.find("tls debug"), std::string::npos);
  EXPECT_NE(text.find("] WARN [libs/vyx_common/tests/log_test.cpp:"), std::string::npos);
  EXPECT_EQ(text.find("config trace"), std::string::npos);
  EXPECT_NE(text.find("after second init"), std::string::npos);
  EXPECT_EQ(dir_names(fs::path(home.dir()) / "Library/Logs/Corvane"), std::vector<std::string>{"service"});
}

TEST(LogInit, AppLogReplacesDefaultFilter) {
  LogHome home("warn,vyx_common::config=trace");
  init_log(false, "service");
  LOG_TRACE("vyx_common::config", "config trace");
  LOG_INFO("libcorvane::ipc", "ipc info");
  LOG_WARN("libcorvane::ipc", "ipc warn");
  auto text = read_file(home.current());
  EXPECT_NE(text.find("config trace"), std::string::npos);
  EXPECT_EQ(text.find("ipc info"), std::string::npos);
  EXPECT_NE(text.find("ipc warn"), std::string::npos);
}

TEST(LogInit, UnparsableAppLogLeavesDefaultFilter) {
  LogHome home("trace,vyx_common::config=loud");
  init_log(false, "service");
  LOG_DEBUG("libcorvane::ipc", "ipc debug");
  LOG_TRACE("libcorvane::ipc", "ipc trace");
  LOG_DEBUG(kWebRtcTarget, "webrtc debug");
  auto text = read_file(home.current());
  EXPECT_NE(text.find("ipc debug"), std::string::npos);
  EXPECT_EQ(text.find("ipc trace"), std::string::npos);
  EXPECT_EQ(text.find("webrtc debug"), std::string::npos);
}

TEST(LogInit, WithoutHomeLogsGoToRelativeServiceDirectory) {
  LogHome home;
  home.set_env("HOME", std::nullopt);
  home.set_db_home(std::nullopt);
  auto cwd = fs::current_path();
  fs::current_path(home.dir());
  init_log(false, "service");
  LOG_INFO("libcorvane", "relative");
  fs::current_path(cwd);
  EXPECT_NE(read_file(fs::path(home.dir()) / "service/service_rCURRENT.log").find("relative"), std::string::npos);
}

TEST(LogInit, AsyncWriterDeliversLines) {
  LogHome home;
  init_log(true, "service");
  for (int i = 0; i < 120; ++i) LOG_INFO("libcorvane", "line {}", i);
  std::string text;
  for (int i = 0; i < 200 && text.find("line 119\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = read_file(home.current());
  }
  EXPECT_NE(text.find("] INFO [libs/vyx_common/tests/log_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find("line 0\n"), std::string::npos);
  EXPECT_NE(text.find("line 119\n"), std::string::npos);
}

TEST(LogFiles, DailyRotationAndStartUp) {
  set_tz("UTC0");
  vyx_test::TestHome home;
  fs::path dir = fs::path(home.dir()) / "logs";
  fs::create_directories(dir);
  // A file in use left by an earlier run, and a rotated file under the name
  // it would get: it is renamed with a counter, never over the other.
  std::ofstream(dir / "svc_rCURRENT.log") << "old run\n";
  auto day1 = at(1797811200 + 3600);  // 2026-12-21 01:00:00
  auto sink = RotatingFileSink::start(dir, "svc", day1);
  ASSERT_TRUE(sink);
  auto names = dir_names(dir);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "svc_rCURRENT.log");
  ASSERT_TRUE(names[0].starts_with("svc_r") && names[0].ends_with(".log")) << names[0];
  EXPECT_EQ(read_file(dir / names[0]), "old run\n");
  std::string left_over = names[0];

  sink->log(msg_at(day1 + std::chrono::hours(20), "first day"));
  sink->log(msg_at(day1 + std::chrono::hours(23), "second day"));  // 2026-12-22 00:00:00
  names = dir_names(dir);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(read_file(dir / "svc_r2026-12-21_01-00-00.log"),
            "[2026-12-21 21:00:00.000000 +00:00] INFO [<unnamed>:0] first day\n");
  EXPECT_EQ(read_file(dir / "svc_rCURRENT.log"), "[2026-12-22 00:00:00.000000 +00:00] INFO [<unnamed>:0] second day\n");
  EXPECT_NE(std::find(names.begin(), names.end(), left_over), names.end());

  // A file started in the same second as an earlier one: its rotated name
  // gets a counter instead of replacing the other.
  sink.reset();
  sink = RotatingFileSink::start(dir, "svc", day1);  // start-up: the second day's file is rotated
  EXPECT_EQ(dir_names(dir).size(), 4u);
  sink->log(msg_at(day1 + std::chrono::hours(30), "later"));
  EXPECT_EQ(read_file(dir / "svc_r2026-12-21_01-00-00_1.log"), "");
  EXPECT_EQ(read_file(dir / "svc_r2026-12-21_01-00-00.log"),
            "[2026-12-21 21:00:00.000000 +00:00] INFO [<unnamed>:0] first day\n");
  EXPECT_EQ(read_file(dir / "svc_rCURRENT.log"), "[2026-12-22 07:00:00.000000 +00:00] INFO [<unnamed>:0] later\n");
}

TEST(LogFiles, KeepsThe31NewestRotatedFiles) {
  set_tz("UTC0");
  vyx_test::TestHome home;
  fs::path dir = fs::path(home.dir()) / "logs";
  fs::create_directories(dir);
  std::ofstream(dir / "other.log") << "not ours\n";
  auto start = at(1797811200);  // 2026-12-21 00:00:00
  auto sink = RotatingFileSink::start(dir, "svc", start);
  for (int day = 1; day <= 40; ++day) sink->log(msg_at(start + std::chrono::hours(24 * day), "day"));
  auto names = dir_names(dir);
  ASSERT_EQ(names.size(), 31u + 2u);  // rotated, the file in use, the stranger
  EXPECT_EQ(names.front(), "other.log");
  EXPECT_EQ(names[1], "svc_r2026-12-30_00-00-00.log");  // days 0 to 8 are gone
  EXPECT_EQ(names[31], "svc_r2027-01-29_00-00-00.log");  // day 39
  EXPECT_EQ(names[32], "svc_rCURRENT.log");
}

// The log directory is found by the same checked walk as the settings: a
// link another user planted at it (or on the way) is not followed, and no
// file is made where it points; a link of root's is followed.
TEST(LogFiles, LinksOfAnotherUserAtTheLogDirectoryAreNotFollowed) {
  constexpr uid_t kNobody = 65534;
  vyx_test::TestHome home;
  const fs::path h = home.dir();
  const fs::path vault = h.string() + "-vault";  // root's alone
  fs::create_directory(vault);
  ::chmod(vault.c_str(), 0700);
  const fs::path service = h / "Library/Logs/Corvane/service";
  struct Case {
    const char* what;
    fs::path link;
    uid_t owner;
    bool started;
  } cases[] = {
      {"another user's link at the service folder", service, kNobody, false},
      {"another user's link at Library", h / "Library", kNobody, false},
      {"root's link at the service folder", service, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(h / "Library");
    fs::remove_all(vault);
    fs::create_directory(vault);
    ::chmod(vault.c_str(), 0700);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(vault, c.link);
    ASSERT_EQ(::lchown(c.link.c_str(), c.owner, c.owner), 0);
    auto sink = RotatingFileSink::start(service, "svc", Clock::now());
    EXPECT_EQ(sink != nullptr, c.started);
    if (sink) sink->log(msg_at(Clock::now(), "line"));
    EXPECT_EQ(dir_names(vault).size(), c.started ? 1u : 0u);
  }
  fs::remove_all(vault);
}

// In a root-owned sticky log folder another user can put something under
// the log file's name in the moment between the rotation of the old file
// and the open of the new one: a file of theirs, a hard link to a file of
// root's that anyone may write, a FIFO. A loop of theirs that keeps putting
// one back wins that race often; root must never write a line into what it
// finds (it keeps no log file then) and never wait on a FIFO.
TEST(LogFiles, WhatAnotherUserPutsAtTheLogFileIsNeverWritten) {
  using corvane::test::fork_as_user;
  vyx_test::TestHome home;
  const fs::path dir = fs::path(home.dir()) / "logs";
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  const fs::path open_to_all = fs::path(home.dir()) / "open";  // root's, world-writable
  fs::create_directory(open_to_all);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd open_fd(::open(open_to_all.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string current = "svc_rCURRENT.log";
  struct Case {
    const char* what;
    std::function<int()> plant;  // once, as the other user; 0 when it put something there
  } cases[] = {
      {"a file of theirs", [&] {
         UniqueFd fd(::openat(dir_fd.get(), current.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
         return fd ? 0 : 1;
       }},
      {"a hard link to root's world-writable file",
       [&] { return ::linkat(open_fd.get(), "victim", dir_fd.get(), current.c_str(), 0); }},
      {"a FIFO", [&] { return ::mkfifoat(dir_fd.get(), current.c_str(), 0666); }},
  };
  // Ours: a regular file of root's that nobody else may write.
  auto ours = [](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    const fs::path victim = open_to_all / "victim";
    { std::ofstream(victim) << ""; }
    ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
    auto loop = fork_as_user([&]() -> int {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the test, even one the watchdog ends
      for (;;) c.plant();
    });
    vyx_test::Watchdog limit(std::chrono::seconds(60));  // a FIFO would hold the open for ever
    size_t planted_seen = 0, written = 0;
    for (int i = 0; i < 300; ++i) {
      auto sink = RotatingFileSink::start(dir, "svc", Clock::now());
      if (sink) sink->log(msg_at(Clock::now(), "root's line"));
      sink.reset();
      for (const auto& e : fs::directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || ours(st)) continue;
        ++planted_seen;
        if (S_ISREG(st.st_mode) && read_file(e.path()).find("root's line") != std::string::npos) ++written;
      }
    }
    loop.kill_and_reap();
    EXPECT_GT(planted_seen, 0u);  // the loop did put things there
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(read_file(victim), "");
  }
}
