// The server in this process on a per-user channel (no peer checks): the
// listener's files, and frames that hold no message are skipped there.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "ipc/messages/data_json.hpp"
#include "ipc/server.hpp"
#include "service_harness.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/test_home.hpp"

namespace corvane::ipc {
namespace {

using test::milliseconds;

// Runs the server coroutine on a thread of this process, checks the directory, socket and log line
// it produces, and then sends three frames over one connection. The first two must get no reply,
// so the first frame read back has to answer the third.
TEST(IpcServer, PerUserChannelSkipsUndecodableFrames) {
  vyx_test::TestHome home;
  vyx_test::LogCapture cap;
  std::string app = test::unique_app_name("vxs");
  ASSERT_TRUE(vyx_common::set_app_name(app));
  const std::string path = vyx_common::ipc_socket_path("_test");
  const std::string dir = "/tmp/" + app + "-0";
  ASSERT_EQ(path, dir + "/ipc_test");

  asio::io_context ctx(1);
  asio::co_spawn(ctx, serve_ipc("_test"), asio::detached);
  std::thread runner([&] { ctx.run(); });
  // The checks below read the directory, the socket and the log, so they wait until the pid file
  // shows the listener is up.
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(path + ".pid"); }, milliseconds(5000)));
  EXPECT_EQ(test::file_mode(dir), 0700u);
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(cap.count("Started ipc_test server at path: " + path), 1u);

  auto s = test::RawSocket::connect(path);
  // A server that hung up on undecodable text would fail the read below, since the real request
  // follows on this same socket.
  ASSERT_TRUE(test::send_frame(s, "not a message"));
  ASSERT_TRUE(test::send_frame(s, R"({"t":"Test"})"));  // a message the handler ignores
  ASSERT_TRUE(test::send_frame(s, R"({"t":"SyncConfig","c":null})"));
  auto reply = test::read_frame(s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with(R"({"t":"SyncConfig","c":[{)")) << *reply;

  // The accept loop does not end by itself, so run() is stopped from here; the join must come
  // before ctx goes out of scope, because the thread uses it by reference.
  ctx.stop();
  runner.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace corvane::ipc
