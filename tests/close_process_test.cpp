// Close in a real process: handler_host serves the main channel with the
// real handler, in the main role (no arguments) and in the server role.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service_harness.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::fs::path;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kClose = R"({"t":"Close"})";

// One handler_host process under a HOME of its own, with a relaunch program
// that records its arguments.
class HandlerHost {
 public:
  // `open` replaces the recording relaunch program; PATH holds a directory
  // whose "open" records too, so a PATH search would show.
  explicit HandlerHost(std::vector<std::string> args, std::optional<std::string> open = std::nullopt)
      : app_(test::unique_app_name("hh")) {
    test::fs::create_directories(home());
    test::write_file(open_program(),
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_.path() / "open-args.tmp").string() + "' && mv '" +
                         (dir_.path() / "open-args.tmp").string() + "' '" + open_args().string() + "'\n");
    test::fs::permissions(open_program(), test::fs::perms::owner_all);
    test::fs::create_directories(dir_.path() / "bin");
    test::fs::copy_file(open_program(), dir_.path() / "bin" / "open");
    std::vector<std::string> env = {"HOME=" + home().string(), "APP_LOG=trace",
                                    "PATH=" + (dir_.path() / "bin").string() + ":/usr/bin:/bin",
                                    "HANDLER_HOST_APP=" + app_,
                                    "HANDLER_HOST_OPEN=" + open.value_or(open_program().string())};
    if (const char* a = ::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
    if (const char* u = ::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + u);
    std::string exe = VYX_HANDLER_HOST_BINARY;
    args.insert(args.begin(), exe);
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    child_ = test::Child::adopt(pid);
  }
  ~HandlerHost() {
    child_.kill_and_reap();
    std::error_code ec;
    test::fs::remove_all(socket_dir(), ec);
  }

  path home() const { return dir_.path() / "home"; }
  path open_program() const { return dir_.path() / "open"; }
  path open_args() const { return dir_.path() / "open-args"; }
  const std::string& app() const { return app_; }
  std::string socket_dir() const { return "/tmp/" + app_ + "-" + std::to_string(::geteuid()); }
  std::string socket_path() const { return socket_dir() + "/ipc"; }
  bool socket_exists() const {
    struct stat st {};
    return ::lstat(socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  test::RawSocket connect() { return test::RawSocket::connect(socket_path()); }
  bool wait_serving() {
    return test::wait_until([&] { return socket_exists() && test::RawSocket::connect(socket_path()); }, 15000ms);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return child_.wait_for(limit); }

 private:
  test::TempDir dir_;
  std::string app_;
  test::Child child_;
};

TEST(CloseProcess, MainRoleRemovesSocketRelaunchesAndExits) {
  HandlerHost host({});
  ASSERT_TRUE(host.wait_serving());
  auto closer = host.connect();
  auto other = host.connect();
  ASSERT_TRUE(closer && other);

  const auto start = Clock::now();
  ASSERT_TRUE(test::send_frame(closer, kClose));
  ASSERT_TRUE(test::wait_until([&] { return !host.socket_exists(); }, 5000ms));

  // During the pause the other connection is still served.
  ASSERT_TRUE(test::send_frame(other, R"({"t":"ClickTime","c":0})"));
  EXPECT_EQ(test::read_frame(other, 5000ms), R"({"t":"ClickTime","c":0})");
  EXPECT_FALSE(test::fs::exists(host.open_args()));

  ASSERT_TRUE(test::wait_until([&] { return test::fs::exists(host.open_args()); }, 10000ms));
  const auto relaunched = Clock::now() - start;
  EXPECT_EQ(test::read_file(host.open_args()), "-n\n/Applications/" + host.app() + ".app\n");
  EXPECT_GE(relaunched, 1400ms);

  EXPECT_EQ(host.wait_exit(10000ms), 255);
  EXPECT_GE(Clock::now() - start, 1700ms);
  EXPECT_FALSE(host.socket_exists());
}

TEST(CloseProcess, RelaunchRunsOnlyAnAbsoluteProgramAndItsFailureIsIgnored) {
  for (const char* open : {"open", "/nonexistent/open"}) {
    SCOPED_TRACE(open);
    HandlerHost host({}, open);
    ASSERT_TRUE(host.wait_serving());
    auto closer = host.connect();
    ASSERT_TRUE(test::send_frame(closer, kClose));
    EXPECT_EQ(host.wait_exit(10000ms), 255);
    EXPECT_FALSE(test::fs::exists(host.open_args()));
    EXPECT_FALSE(host.socket_exists());
  }
}

TEST(CloseProcess, ServerRoleExitsAtOnceAndKeepsTheSocket) {
  HandlerHost host({"--server"});
  ASSERT_TRUE(host.wait_serving());
  auto closer = host.connect();
  const auto start = Clock::now();
  ASSERT_TRUE(test::send_frame(closer, kClose));
  EXPECT_EQ(host.wait_exit(10000ms), 255);
  // No pause of the main role: well before its 1.5 s.
  EXPECT_LT(Clock::now() - start, 1400ms);
  EXPECT_TRUE(host.socket_exists());
  EXPECT_FALSE(test::fs::exists(host.open_args()));
}

TEST(CloseProcess, OtherRoleExitsWithoutRelaunch) {
  HandlerHost host({"--tray"});
  ASSERT_TRUE(host.wait_serving());
  auto closer = host.connect();
  ASSERT_TRUE(test::send_frame(closer, kClose));
  EXPECT_EQ(host.wait_exit(10000ms), 255);
  EXPECT_TRUE(host.socket_exists());
  EXPECT_FALSE(test::fs::exists(host.open_args()));
}

}  // namespace
}  // namespace corvane
