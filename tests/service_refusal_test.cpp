// The real service refuses every acting message but settings
// synchronisation on its channel, and its codec-check start exits at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "ipc/messages/data_json.hpp"
#include "served_service.hpp"

namespace corvane {

using ipc::messages::Bytes;
using ipc::messages::Data;
using ipc::messages::data_name;
using vyx_common::OptionValues;
using vyx_common::json::SharedBytes;
using ipc::messages::write_data;
namespace data = ipc::messages::data;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The settings directory's files and their contents.
std::map<std::string, std::string> settings_snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out[e.path().filename()] = test::read_file(e.path());
  return out;
}

TEST(ServiceRefusal, EveryOtherActingMessageIsRefusedAndChangesNothing) {
  test::Served served;
  ASSERT_TRUE(served.serving()) << served.inst().log();
  // The records exist before the messages arrive.
  ASSERT_TRUE(served.read_records().has_value());
  const auto before = settings_snapshot(served.inst().settings_dir());

  const Data acting[] = {
      data::SystemInfo{},
      data::ClickTime{},
      data::MouseMoveTime{},
      data::Close{},
      data::OnlineStatus{},
      data::ConfigMessage{{"id", "123456789"}},
      data::Options{OptionValues{{"allow-websocket", "Y"}}},
      data::NatType{},
      data::ConfirmedKey{},
      data::Socks{vyx_common::Socks5Server("127.0.0.1:1080", "u", "p")},
      data::TestRendezvousServer{},
      data::Deployed{},
      data::SwitchSidesRequest{"peer"},
      data::SwitchSidesUuid{{"00000000-0000-4000-8000-000000000000", "peer", std::nullopt}},
      data::CheckHwcodec{},
      data::VideoConnCount{},
      data::WaylandScreencastRestoreToken{{"enable-udp-punch", "clear"}},
      data::HwCodecConfigMessage{R"({"signature":1})"},
      data::RemoveTrustedDevices{{SharedBytes(Bytes{1})}},
      data::ClearTrustedDevices{},
      data::SocksWs{},
      data::ControlPermissionsRemoteModify{},
  };
  for (const auto& m : acting) {
    SCOPED_TRACE(std::string(data_name(m)));
    auto s = served.peer().connect();
    ASSERT_TRUE(s);
    ASSERT_TRUE(test::send_frame(s, write_data(m)));
    std::string received;
    EXPECT_TRUE(s.wait_closed(5000ms, &received));
    EXPECT_EQ(received, "");
    // Repeated refusals fold into one line per 5 seconds: the first has its own.
    if (&m == &acting[0]) {
      const std::string line = "Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                               "data_kind=Discriminant(" + std::to_string(m.index()) + "), peer_uid=Some(0)";
      EXPECT_TRUE(test::wait_until([&] { return served.inst().log_contains(line); }, 5000ms));
    }
  }
  EXPECT_TRUE(served.proc().running());
  EXPECT_EQ(settings_snapshot(served.inst().settings_dir()), before);
  EXPECT_FALSE(served.inst().log_contains("Receive close message"));
  EXPECT_FALSE(served.inst().log_contains("server restart"));
  EXPECT_TRUE(served.read_records().has_value());
}

TEST(ServiceRefusal, CheckHwcodecConfigArgumentExitsAtOnce) {
  test::Served served;
  ASSERT_TRUE(served.serving()) << served.inst().log();
  struct stat before {};
  ASSERT_EQ(::lstat(served.inst().socket_path().c_str(), &before), 0);
  const std::string log_before = served.inst().log();

  const std::string exe = served.inst().service_binary().string();
  const std::string home = "HOME=" + served.inst().home().string();
  pid_t pid = ::fork();
  if (pid == 0) {
    const char* envp[] = {home.c_str(), "APP_LOG=trace", nullptr};
    ::execle(exe.c_str(), exe.c_str(), "--check-hwcodec-config", static_cast<char*>(nullptr), envp);
    ::_exit(127);
  }
  auto child = test::Child::adopt(pid);
  EXPECT_EQ(child.wait_for(10000ms), 0);

  struct stat after {};
  ASSERT_EQ(::lstat(served.inst().socket_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(served.inst().log(), log_before);
  EXPECT_TRUE(served.read_records().has_value());
}

}  // namespace
}  // namespace corvane
