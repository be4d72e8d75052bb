// request_socks_ws against stand-in main processes of this user.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "async_run.hpp"
#include "ipc/client.hpp"
#include "service_harness.hpp"
#include "vyx_test/test_home.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/paths.hpp"

namespace corvane::ipc {

using vyx_common::UniqueFd;
namespace data = messages::data;

namespace {

using test::milliseconds;

// A stand-in main process on the per-user socket that answers the first
// request with `answer` (nothing when empty) and then holds the connection.
class MainProcess {
 public:
  MainProcess(const std::string& dir, mode_t dir_mode, std::string answer) : answer_(std::move(answer)) {
    // The mode of a new directory is cut by the umask (0777 under umask 022 comes out as 0755), so
    // the chmod afterwards sets exactly what the test asked for.
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), dir_mode);
    path_ = dir + "/ipc";
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = make_unix_address(path_);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    // The socket already listens here, so a request made right after construction can connect and
    // wait in the backlog until the thread accepts it. One connection is served, then the thread
    // ends.
    thread_ = std::thread([this] {
      pollfd p{fd_.get(), POLLIN, 0};
      // Gives up after 5 seconds without a connection, so the join in the destructor cannot hang
      // when the client never connects.
      if (::poll(&p, 1, 5000) != 1) return;
      auto s = test::RawSocket::adopt(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      test::read_frame(s, milliseconds(3000));
      if (!answer_.empty()) test::send_frame(s, answer_);
      // Keeps the stream open until the client closes it or 3 seconds pass. With an empty answer
      // the client therefore meets silence, not an early end of stream.
      s.wait_closed(milliseconds(3000));
    });
  }
  ~MainProcess() {
    // The thread uses fd_ and answer_, so it must end before the members are destroyed.
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  std::string answer_, path_;
  UniqueFd fd_;
  std::thread thread_;
};

class SocksWsRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::unique_app_name("vxc");
    ASSERT_TRUE(vyx_common::set_app_name(app_));
    dir_ = "/tmp/" + app_ + "-0";
    vyx_common::config2_set_socks(vyx_common::Socks5Server("127.0.0.1:1080", "u", "p"));
    vyx_common::config2_set_option("allow-websocket", "N");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  data::SocksWsPayload request() { return test::run_sync(ctx_, request_socks_ws()); }
  static bool is_local(const data::SocksWsPayload& r) {
    return r.first && r.first->proxy == "127.0.0.1:1080" && r.second == "N";
  }

  vyx_test::TestHome home_;
  asio::io_context ctx_;
  std::string app_, dir_;
};

TEST_F(SocksWsRequest, NobodyListeningGivesLocalSettingsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_local(request()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// The null proxy also clears the stored one: the answer replaces the local configuration as well
// as being returned.
TEST_F(SocksWsRequest, AnswerIsAdopted) {
  MainProcess main(dir_, 0700, R"({"t":"SocksWs","c":[null,"Y"]})");
  auto r = request();
  EXPECT_FALSE(r.first.has_value());
  EXPECT_EQ(r.second, "Y");
  EXPECT_FALSE(vyx_common::config2_socks().has_value());
  EXPECT_EQ(vyx_common::config2_option("allow-websocket"), "Y");
}

TEST_F(SocksWsRequest, SilenceOrOtherAnswersGiveLocalSettings) {
  for (std::string answer : {std::string(), std::string(R"({"t":"SocksWs","c":null})"),
                             std::string(R"({"t":"Test"})")}) {
    // Destroyed at the end of each round, which unlinks the socket so that the next round can bind
    // the same path.
    MainProcess main(dir_, 0700, answer);
    EXPECT_TRUE(is_local(request())) << answer;
    EXPECT_EQ(vyx_common::config2_option("allow-websocket"), "N");
  }
}

TEST_F(SocksWsRequest, ServerInAnUnsafeDirectoryIsNotBelieved) {
  // Same answer as in AnswerIsAdopted; only the directory mode, 0777 instead of 0700, makes the
  // result differ.
  MainProcess main(dir_, 0777, R"({"t":"SocksWs","c":[null,"Y"]})");
  EXPECT_TRUE(is_local(request()));
  EXPECT_TRUE(vyx_common::config2_socks().has_value());
  EXPECT_EQ(vyx_common::config2_option("allow-websocket"), "N");
}

}  // namespace
}  // namespace corvane::ipc
