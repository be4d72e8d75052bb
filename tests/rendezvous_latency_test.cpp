// The rendezvous-server test against listeners of its own and websocketd on
// 127.0.0.1: one connection per server, nothing sent, the fastest stored,
// failures recorded as -1, and the latency record empty afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "async_run.hpp"
#include "common/probes/rendezvous_latency.hpp"
#include "service_harness.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/rendezvous_server.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/net_peers.hpp"
#include "vyx_test/rendezvous_peers.hpp"
#include "vyx_test/test_home.hpp"

namespace corvane::common::probes {
namespace {

using test::milliseconds;

// A listener that accepts one connection and counts the bytes that came on
// it before the peer closed.
class CountingServer {
 public:
  CountingServer() : fd_(test::listen_tcp(0)) {
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      while (!stopping_ && ::poll(&p, 1, 20) != 1) {
      }
      if (stopping_) return;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      ++connections_;
      auto s = test::RawSocket::adopt(conn);
      std::string got;
      closed_ = s.wait_closed(milliseconds(30000), &got);
      bytes_ = got.size();
    });
  }
  ~CountingServer() { finish(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(test::local_port(fd_)); }
  void finish() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) ++connections_;  // a second one waiting
  }
  int connections() const { return connections_; }
  size_t bytes() const { return bytes_; }
  bool closed() const { return closed_; }

 private:
  int fd_;
  std::atomic<bool> stopping_{false};
  int connections_ = 0;
  size_t bytes_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

// A listener whose accept queue is full: further connects get no answer.
class FullQueueServer {
 public:
  FullQueueServer() : fd_(test::listen_tcp(0, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(test::local_port(fd_));
    for (int& f : fillers_) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ~FullQueueServer() {
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(test::local_port(fd_)); }

 private:
  int fd_;
  int fillers_[3];
};

class RendezvousTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vyx_common::set_app_name(test::unique_app_name("vxr"))); }
  void TearDown() override { set_rendezvous_test_timeout_ms(18000); }

  void configure(const std::vector<std::string>& servers) {
    std::string list;
    for (const auto& s : servers) list += (list.empty() ? "" : ",") + s;
    vyx_common::config2_set_serial(4);
    vyx_common::config2_set_option("rendezvous-servers", list);
  }
  std::string stored() { return vyx_common::config2_snapshot().rendezvous_server; }
  // The latency record is empty: a new entry is logged alone.
  bool latencies_empty() {
    log_.clear();
    vyx_common::record_server_latency("probe.example", 1);
    return log_.count(R"([("probe.example", 1)])") == 1;
  }

  vyx_test::TestHome home_;
  vyx_test::LogCapture log_;
};

TEST_F(RendezvousTest, EachServerSeesOneConnectionAndNoByte) {
  CountingServer a, b;
  configure({a.address(), b.address()});

  rendezvous_test_thread_main();
  a.finish();
  b.finish();

  for (auto* s : {&a, &b}) {
    EXPECT_EQ(s->connections(), 1);
    EXPECT_EQ(s->bytes(), 0u);
    EXPECT_TRUE(s->closed());
  }
  // After every measurement the fastest so far is the stored server.
  auto lines = log_.lines();
  std::string last_update;
  for (const auto& l : lines)
    if (l.message.starts_with("Update rendezvous_server in config to ")) last_update = l.message.substr(38);
  EXPECT_TRUE(last_update == a.address() || last_update == b.address()) << last_update;
  EXPECT_EQ(stored(), last_update);
  EXPECT_TRUE(latencies_empty());
}

// A listener on [::1] at the port, or -1.
int listen_tcp6_loopback(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) return fd;
  ::close(fd);
  return -1;
}

// A server without a port is reached at the default port 21116 but recorded,
// and so stored, under its text as the list holds it. In a network namespace
// of its own, where that port is surely free.
TEST_F(RendezvousTest, AServerWithoutPortIsRecordedUnderItsOwnText) {
  auto report = test::run_in_own_network(
      {},
      [&] {
        std::string out;
        const int v4 = test::listen_tcp(21116), v6 = listen_tcp6_loopback(21116);
        if (v4 < 0 || v6 < 0) return std::string("no listener on port 21116");
        auto note = [&](std::string_view what) {
          out += std::string(what) + ": " + stored() + "\n";
          for (const auto& l : log_.lines())
            if (l.message.starts_with("Update rendezvous_server in config to ")) out += l.message + "\n";
          log_.clear();
        };
        // The list keeps only texts with a dot; nothing listens on port 9.
        configure({"127.0.0.1", "127.0.0.1:9"});
        rendezvous_test_thread_main();
        note("list");
        // A bare host name, as one task of the test measures it.
        boost::asio::io_context ctx;
        test::run_sync(ctx, probe_one_rendezvous_server("localhost"));
        note("one");
        return out;
      },
      milliseconds(60000));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report,
            "list: 127.0.0.1\nUpdate rendezvous_server in config to 127.0.0.1\n"
            "one: localhost\nUpdate rendezvous_server in config to localhost\n");
}

TEST_F(RendezvousTest, RefusedAndUnansweredServersRecordMinusOne) {
  CountingServer live;
  FullQueueServer full;
  int closed = test::listen_tcp(0);
  std::string refused = "127.0.0.1:" + std::to_string(test::local_port(closed));
  ::close(closed);
  set_rendezvous_test_timeout_ms(500);
  configure({refused, full.address(), live.address()});

  rendezvous_test_thread_main();
  live.finish();

  EXPECT_EQ(stored(), live.address());
  EXPECT_EQ(log_.count_prefix("Update rendezvous_server in config to "), 1u);
  EXPECT_EQ(log_.count("Update rendezvous_server in config to " + live.address()), 1u);
  EXPECT_TRUE(latencies_empty());
}

TEST_F(RendezvousTest, FewerThanTwoServersMeansNoTest) {
  CountingServer only;
  vyx_common::config2_set_option("custom-rendezvous-server", only.address());
  configure({only.address(), "127.0.0.1:9"});

  rendezvous_test_thread_main();
  only.finish();

  EXPECT_EQ(only.connections(), 0);
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(log_.count_prefix("Update rendezvous_server"), 0u);
}

// A TCP port bound on 127.0.0.1 without listening, so connects to it are
// refused; -1 when it is taken.
int bound_unlistened_port(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

TEST_F(RendezvousTest, WithTheWebSocketTransportAServerIsReachedThroughItsWebSocketUrl) {
  // The current rendezvous server's port decides the WebSocket port: with
  // it at 9, an IP-literal server at port P is reached at ws://host:P+2.
  vyx_common::record_server_latency("127.0.0.1:9", 5);
  vyx_common::reset_server_latencies();
  log_.clear();
  // Nothing answers TCP at P itself, so only the WebSocket road succeeds.
  std::unique_ptr<vyx_common::test::Websocketd> ws;
  int reserved[2] = {-1, -1};
  for (int attempt = 0; attempt < 5 && reserved[0] < 0; ++attempt) {
    ws = std::make_unique<vyx_common::test::Websocketd>();
    reserved[0] = bound_unlistened_port(static_cast<uint16_t>(ws->port - 2));
  }
  ASSERT_GE(reserved[0], 0);
  // A second server refused on both roads.
  uint16_t other = 0;
  for (int attempt = 0; attempt < 50 && other == 0; ++attempt) {
    int fd = test::listen_tcp(0);
    uint16_t p = test::local_port(fd);
    ::close(fd);
    reserved[1] = bound_unlistened_port(static_cast<uint16_t>(p + 2));
    if (reserved[1] >= 0) other = p;
  }
  ASSERT_NE(other, 0);
  const std::string over_websocket = "127.0.0.1:" + std::to_string(ws->port - 2);
  const std::string refused = "127.0.0.1:" + std::to_string(other);
  vyx_common::config2_set_option("allow-websocket", "Y");
  configure({refused, over_websocket});

  rendezvous_test_thread_main();
  for (int fd : reserved) ::close(fd);

  EXPECT_EQ(stored(), over_websocket);
  EXPECT_EQ(log_.count("Update rendezvous_server in config to " + over_websocket), 1u);
  EXPECT_TRUE(latencies_empty());
}

}  // namespace
}  // namespace corvane::common::probes
