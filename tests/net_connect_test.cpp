// The connect driver tests/tools/net_connect against real peers: its command
// line, its two output lines, its settings and its log under HOME.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "vyx_test/net_peers.hpp"

using namespace vyx_common::test;

namespace {

// Runs the driver as a child process against local peers and checks three things: its exit status,
// its captured standard output and the files it leaves under a temporary HOME. run_net_connect
// spawns the child and returns status and output together, and log_text reads back the log the
// child wrote. Peers are constructed before a run because their addresses go onto the command
// line. A proxy given once is kept in the settings under HOME, so a case that needs a direct road
// takes a fresh one.
struct ToolRun {
  // Stays -1 when the spawn fails or a signal ends the child, which cannot be mistaken for an exit
  // code (0 to 255).
  int status = -1;
  std::string output;
};

ToolRun run_net_connect(const std::string& home, std::vector<std::string> args) {
  TempDir out_dir;
  auto out = out_dir.path / "out";
  std::vector<std::string> argv{VYX_NET_CONNECT};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers lead into the strings of argv, so argv must neither grow nor go away before the
  // spawn returns.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::string home_env = "HOME=" + home;
  std::string log_env = "APP_LOG=trace";
  // The child sees just these two variables and inherits nothing else from the test's environment,
  // which keeps it off the real user's HOME.
  char* env[] = {home_env.data(), log_env.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  ToolRun r;
  if (posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), env) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  // Read after waitpid, when the child has finished writing; after a failed spawn the output is
  // empty.
  std::ifstream in(out);
  r.output.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

// Searches the whole tree, so the tests need not know the log's directory. Without a log the
// result is empty.
std::string log_text(const std::string& home) {
  std::string all;
  for (auto& e : std::filesystem::recursive_directory_iterator(home)) {
    if (e.path().filename() == "net_connect_rCURRENT.log") {
      std::ifstream in(e.path());
      all.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  return all;
}

TEST(NetConnectTool, ThroughTinyproxyToAnEchoPeer) {
  TempDir home;
  EchoServer echo;
  Tinyproxy proxy;
  auto r = run_net_connect(home.path, {"--proxy", proxy.url(), "--timeout", "10000", "tcp", echo.address(),
                                       "0a0b0c"});
  EXPECT_EQ(r.status, 0) << r.output;
  // One frame out, the same frame echoed back.
  EXPECT_TRUE(r.output.starts_with("ok 127.0.0.1:")) << r.output;
  EXPECT_TRUE(r.output.ends_with("\n0a0b0c\n")) << r.output;
  // The proxy went into the settings under HOME, the road into its log.
  auto settings = home.path / "Library/Preferences/com.tovarin.Corvane/Corvane2.toml";
  std::ifstream in(settings);
  std::string toml((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(toml.find(proxy.url()), std::string::npos) << toml;
  EXPECT_NE(log_text(home.path).find("Connect to remote http proxy server: 127.0.0.1:" + std::to_string(proxy.port)),
            std::string::npos);
}

TEST(NetConnectTool, ErrorsAndSilentPeers) {
  TempDir home;
  Tinyproxy authed("user", "secret");
  EchoServer echo;
  auto refused = run_net_connect(home.path, {"--proxy", authed.url(), "tcp", echo.address()});
  EXPECT_EQ(refused.status, 1);
  // The proxy wants credentials and none were given, so its 407 ends up in the error line and the
  // status is 1.
  EXPECT_EQ(refused.output, "error: The HTTP code is not equal 200: 407\n");
  auto authorised = run_net_connect(home.path, {"--proxy", authed.url(), "--user", "user", "--password", "secret",
                                                "tcp", echo.address(), "01"});
  EXPECT_EQ(authorised.status, 0);
  EXPECT_TRUE(authorised.output.ends_with("\n01\n")) << authorised.output;

  // A peer that answers nothing, reached directly (no proxy under this
  // HOME): "none" after the time-out.
  TempDir direct_home;
  Listener quiet(kLoopback);
  auto silent = run_net_connect(direct_home.path, {"--timeout", "300", "tcp",
                                            "127.0.0.1:" + std::to_string(quiet.endpoint.port()), "ff"});
  // Silence is not a failure: the connection was made, so the status stays 0 and "none" stands
  // where the reply would be.
  EXPECT_EQ(silent.status, 0);
  EXPECT_TRUE(silent.output.ends_with("\nnone\n")) << silent.output;

  // A proxy written without its scheme: the error shows no password.
  TempDir masked_home;
  auto masked = run_net_connect(masked_home.path, {"--proxy", "user:secret@proxy.example:3128", "tcp", echo.address()});
  EXPECT_EQ(masked.status, 1);
  EXPECT_EQ(masked.output, "error: The url is error: user:***@proxy.example:3128\n");
  EXPECT_EQ(log_text(masked_home.path).find("secret"), std::string::npos);

  // Status 2 marks a command line that cannot be used, here a missing address and then an unknown
  // protocol; a failed connection gives 1.
  EXPECT_EQ(run_net_connect(home.path, {"tcp"}).status, 2);
  EXPECT_EQ(run_net_connect(home.path, {"udp", "x:1"}).status, 2);
}

TEST(NetConnectTool, WebSocketWithAnOption) {
  TempDir home;
  Websocketd ws;
  auto r = run_net_connect(home.path, {"--option", "allow-insecure-tls-fallback=Y", "ws",
                                       "ws://127.0.0.1:" + std::to_string(ws.port) + "/", "14a2"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.ends_with("\n14a2\n")) << r.output;
}

}  // namespace
