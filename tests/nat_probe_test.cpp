// The NAT-type test against a fake rendezvous server on 127.0.0.1 (ports P
// and P-1) named through "custom-rendezvous-server": what goes on the wire,
// what is stored and logged, the series' back-off and flag, and the short
// cut when a proxy or WebSocket is in use.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "async_run.hpp"
#include "common/probes/nat_probe.hpp"
#include "common/probes/probes.hpp"
#include "common/probes/public_ipv6.hpp"
#include "common/probes/read_message.hpp"
#include "composition.hpp"
#include "ipc/socket.hpp"
#include "server/network_hooks.hpp"
#include "service_harness.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/rendezvous_peers.hpp"
#include "vyx_test/test_home.hpp"

namespace corvane::common::probes {

using corvane::compose_process;
using ipc::make_unix_address;
using server::network_hooks;

namespace {

using test::FakeNatServer;
using test::milliseconds;
using Reply = FakeNatServer::Reply;
using Bytes = std::vector<uint8_t>;

// Runs the NAT test against a fake server and judges it by the stored options, the captured log
// lines and the connections that server saw. The fixture gives each test an application name, home
// and log of its own. A test queues the fake server's replies, points the server option at its
// address, runs a single probe or the whole series, and calls finish() to learn what arrived.
// Tests of the series steer it through process-wide hooks for sleeping, refreshing the proxy
// settings and the end of a thread.
class NatProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name of our own, so no main process of another test answers.
    ASSERT_TRUE(vyx_common::set_app_name(test::unique_app_name("vxn")));
  }
  void point_at(const std::string& address) { vyx_common::config2_set_option("custom-rendezvous-server", address); }
  // Runs one test to its end on the calling thread. True means two usable ports were reported,
  // false that an answer was missing or unusable, and an error that a connect failed.
  std::expected<bool, std::string> probe() { return test::run_sync(ctx_, probe_nat_type()); }
  size_t lines_starting(std::string_view prefix) const { return log_.count_prefix(prefix); }

  vyx_test::TestHome home_;
  vyx_test::LogCapture log_;
  boost::asio::io_context ctx_;
};

// The port nobody listens on: a listener bound and closed again.
uint16_t closed_port() {
  // Port 0 lets the system pick a free one. Once the listener is closed, a connect there is
  // refused, as long as no other program takes the port meanwhile.
  int fd = test::listen_tcp(0);
  uint16_t port = test::local_port(fd);
  ::close(fd);
  return port;
}

// Both connections leave from one local address and port. If the server reports the same port for
// both, the mapping does not depend on the destination; 4000 and then 4001 shows that it does.
TEST_F(NatProbe, EqualPortsAreAsymmetricDifferentOnesSymmetric) {
  struct Case {
    int32_t first, second, want;
    const char* name;
  };
  const Case cases[] = {{4000, 4000, vyx_common::ASYMMETRIC, "ASYMMETRIC"},
                        {4000, 4001, vyx_common::SYMMETRIC, "SYMMETRIC"}};
  for (const auto& c : cases) {
    // Clears the type and the log lines of the previous case, which could otherwise satisfy the
    // checks of this one.
    vyx_common::config2_set_nat_type(0);
    log_.clear();
    FakeNatServer fake({Reply::answer(c.first), Reply::answer(c.second)});
    point_at(fake.address());

    EXPECT_EQ(probe(), true);
    auto seen = fake.finish();

    EXPECT_EQ(vyx_common::config2_nat_type(), c.want);
    EXPECT_EQ(lines_starting("Testing nat ..."), 1u);
    EXPECT_EQ(lines_starting(std::string("Tested nat type: ") + c.name + " in "), 1u);
    EXPECT_EQ(log_.count("Got nat response from " + fake.address() + ": port=" + std::to_string(c.first)), 1u);
    // The second connection goes to the port just below the configured one, and the log names that
    // address.
    EXPECT_EQ(log_.count("Got nat response from 127.0.0.1:" + std::to_string(fake.port() - 1) +
                         ": port=" + std::to_string(c.second)),
              1u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].peer, seen[1].peer) << "both connections from one local address and port";
    EXPECT_TRUE(seen[1].earlier_closed) << "the first connection is closed before the second opens";
    const Bytes query = {0x14, 0xa2, 0x01, 0x02, 0x08, 0x03};
    EXPECT_EQ(seen[0].frame, query);
    EXPECT_EQ(seen[1].frame, query);
    EXPECT_EQ(vyx_common::config2_option("local-ip-addr"), "127.0.0.1");
  }
}

// The expected frame differs from the query of the test above in its last byte alone: 0x07 for the
// stored serial 7, where 0x03 is sent with no serial set.
TEST_F(NatProbe, TheQueryCarriesAStoredSerialAboveThree) {
  vyx_common::config2_set_serial(7);
  FakeNatServer fake({Reply::answer(4000), Reply::answer(4000)});
  point_at(fake.address());
  EXPECT_EQ(probe(), true);
  auto seen = fake.finish();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].frame, (Bytes{0x14, 0xa2, 0x01, 0x02, 0x08, 0x07}));
}

// Each answer may carry a server list. An accepted list replaces both the stored servers and the
// serial; one beyond a bound changes neither, and the ports of that answer are used all the same.
TEST_F(NatProbe, ServerListsOfTheAnswersAreStoredTheLastWinning) {
  using List = vyx_common::RendezvousServerList;
  auto list = [](int32_t serial, std::vector<std::string> servers) {
    List l;
    l.serial = serial;
    l.servers = std::move(servers);
    return l;
  };
  struct Case {
    const char* what;
    std::optional<List> first, second;
    std::string servers;
    int32_t serial;
    // Set where one of the lists breaks a bound; exactly one log line must then say so, and none
    // otherwise.
    bool refused = false;
  };
  // `count` servers s<i>.example:1, the first padded to `first_length`.
  auto servers = [](size_t count, size_t first_length) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back("s" + std::to_string(i) + ".example:1");
    // The plain entry s0.example:1 has 12 characters, so 12 adds no padding and 14 gives
    // aas0.example:1. A smaller first_length would wrap around in the subtraction, and count must
    // be at least 1.
    out[0].insert(0, first_length - out[0].size(), 'a');
    return out;
  };
  auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
    return out;
  };
  // Reaches the limit on the number of servers and the limit on entry length at once, so a check
  // that is off by one in either would refuse this list.
  const auto at_bounds = servers(kMaxListedRendezvousServers, kMaxRendezvousServerTextLength);
  const Case cases[] = {
      {"no list leaves both unchanged", std::nullopt, std::nullopt, "old.example:1", 4},
      {"a list with its serial", list(5, {"a.example:1", "b.example:2"}), std::nullopt,
       "a.example:1,b.example:2", 5},
      {"the second list wins", list(5, {"a.example:1"}),
       list(6, {"c.example:3"}), "c.example:3", 6},
      {"an empty list stores the empty text and its serial", std::nullopt, list(8, {}), "", 8},
      {"a list at both bounds is stored", list(5, at_bounds), std::nullopt, joined(at_bounds), 5},
      {"one server too many: neither list nor serial", list(5, servers(kMaxListedRendezvousServers + 1, 12)),
       std::nullopt, "old.example:1", 4, true},
      {"one entry a byte too long: neither list nor serial",
       list(5, servers(2, kMaxRendezvousServerTextLength + 1)), std::nullopt, "old.example:1", 4, true},
      {"a refused second list keeps the first", list(5, {"a.example:1"}),
       list(6, servers(kMaxListedRendezvousServers + 1, 12)), "a.example:1", 5, true},
  };
  for (const auto& c : cases) {
    // Every case starts from these values. The lists below use other servers and serials, so
    // "old.example:1" with 4 afterwards proves that nothing was stored.
    vyx_common::config2_set_option("rendezvous-servers", "old.example:1");
    vyx_common::config2_set_serial(4);
    log_.clear();
    FakeNatServer fake({Reply::answer(4000, c.first), Reply::answer(4000, c.second)});
    point_at(fake.address());
    EXPECT_EQ(probe(), true) << c.what;
    fake.finish();
    EXPECT_EQ(vyx_common::config2_option("rendezvous-servers"), c.servers) << c.what;
    EXPECT_EQ(vyx_common::config2_serial(), c.serial) << c.what;
    EXPECT_EQ(vyx_common::config2_nat_type(), vyx_common::ASYMMETRIC) << c.what << ": the ports still count";
    EXPECT_EQ(lines_starting("Ignored the rendezvous server list of the answer: "), c.refused ? 1u : 0u) << c.what;
  }
}

// Only two answers with positive ports give a type. A port of 0 or below, or another message,
// still lets the second connection happen, while a first answer that is absent or too large ends
// the test before it; the connection counts tell these apart.
TEST_F(NatProbe, WithoutTwoUsablePortsNothingIsStored) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    size_t connections;
  };
  // An answer just above what the probes take.
  vyx_common::RendezvousServerList too_long;
  // The division rounds down and one entry is added, so the names alone exceed the limit whatever
  // its value: a limit of 1000 would give 5 entries with 1250 bytes.
  too_long.servers.assign(kProbeReplyLimit / 250 + 1, std::string(250, 'h'));
  const Case cases[] = {
      {"an answer above the reply limit is no answer", {Reply::answer(4000, too_long), Reply::answer(4000)}, 1},
      {"a port of 0", {Reply::answer(4000), Reply::answer(0)}, 2},
      {"a negative port", {Reply::answer(-5), Reply::answer(4000)}, 2},
      {"another member instead of the answer", {Reply::other(), Reply::answer(4000)}, 2},
      {"no first answer: no second connection", {Reply::none(), Reply::answer(4000)}, 1},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the address found below must come from this case's own first
    // connection and not from an earlier one.
    vyx_common::config2_set_option("local-ip-addr", "");
    log_.clear();
    FakeNatServer fake(c.replies);
    point_at(fake.address());
    EXPECT_EQ(probe(), false) << c.what;
    bool pending = false;
    EXPECT_EQ(fake.finish(&pending).size(), c.connections) << c.what;
    EXPECT_FALSE(pending) << c.what;
    EXPECT_EQ(vyx_common::config2_nat_type(), 0) << c.what;
    EXPECT_EQ(lines_starting("Tested nat type: "), 0u) << c.what;
    EXPECT_EQ(vyx_common::config2_option("local-ip-addr"), "127.0.0.1") << c.what << ": stored after the first connect";
  }
}

// A refused connect has to surface as an error with a text, unlike an unusable answer, which is a
// plain false. Both the first and the second connection are tried.
TEST_F(NatProbe, ARefusedConnectEndsTheTestWithItsError) {
  point_at("127.0.0.1:" + std::to_string(closed_port()));
  auto first = probe();
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().empty());

  // Without the lower listener nothing accepts on the port below, so the first connection succeeds
  // and the second is refused.
  FakeNatServer fake({Reply::answer(4000), Reply::answer(4000)}, /*lower=*/false);
  point_at(fake.address());
  auto second = probe();
  ASSERT_FALSE(second) << "the second connection is refused";
  EXPECT_EQ(fake.finish().size(), 1u);
  EXPECT_EQ(vyx_common::config2_nat_type(), 0);
}

// Runs the whole series against a port that refuses, with pauses that are recorded and not slept,
// so minutes of back-off pass at once.
TEST_F(NatProbe, FailingTestsBackOffThroughTheSleepHookUntilATypeIsStored) {
  point_at("127.0.0.1:" + std::to_string(closed_port()));
  std::vector<int64_t> pauses;
  vyx_common::platform::hooks().sleep = [&](milliseconds d) {
    pauses.push_back(d.count() / 1000);
    // Another writer stores a type: the attempt after this pause is the last.
    if (pauses.size() == 10) vyx_common::config2_set_nat_type(vyx_common::SYMMETRIC);
  };
  run_nat_probe_rounds();
  // Each pause is twice the previous one plus 1 second, up to a ceiling of 300: after 255 would
  // come 511, which is cut to 300 and stays there.
  EXPECT_EQ(pauses, (std::vector<int64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
  // Ten pauses lie between eleven attempts. The last attempt fails as well, but the type stored
  // during the tenth pause ends the series without another pause.
  EXPECT_EQ(lines_starting("test nat: "), 11u);
  EXPECT_FALSE(nat_probe_running());
}

// Holds one series inside its first pause and starts another from the test's own thread, which
// must return without making a test.
TEST_F(NatProbe, ASecondSeriesWhileOneRunsReturnsAtOnce) {
  point_at("127.0.0.1:" + std::to_string(closed_port()));
  std::mutex m;
  std::condition_variable cv;
  bool in_pause = false, release = false;
  vyx_common::platform::hooks().sleep = [&](milliseconds) {
    std::unique_lock lk(m);
    in_pause = true;
    cv.notify_all();
    // Waiting gives up the mutex, so the test thread can see in_pause and later set release while
    // the series is parked here.
    cv.wait(lk, [&] { return release; });
    // A stored type lets the first series end after its next attempt; without it the series would
    // keep failing and come back to this hook.
    vyx_common::config2_set_nat_type(vyx_common::ASYMMETRIC);
  };
  std::thread first(run_nat_probe_rounds);
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return in_pause; }));
  }
  EXPECT_TRUE(nat_probe_running());
  // Counted while the first series is parked, so a higher number afterwards could only come from
  // the second.
  size_t tests_before = lines_starting("Testing nat ...");
  // If this call did run a test, it would fail too, enter the sleep hook and wait for a release
  // that is only given further down, so the test would hang.
  run_nat_probe_rounds();
  EXPECT_EQ(lines_starting("Testing nat ..."), tests_before) << "the second series made no test";
  {
    std::lock_guard lk(m);
    // Set under the mutex, so the change cannot fall between the waiter's check and its sleep and
    // be missed.
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_FALSE(nat_probe_running());
}

// A stand-in main process of this user answering request_socks_ws.
class MainProcess {
 public:
  // Listens on the path where the client looks for this user's main process. Afterwards one
  // background thread accepts a single connection, reads one frame and sends the prepared answer,
  // whatever the frame said.
  explicit MainProcess(std::string answer) : answer_(std::move(answer)) {
    dir_ = "/tmp/" + vyx_common::app_name() + "-0";
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    path_ = dir_ + "/ipc";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = make_unix_address(path_);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0);
    // The socket listens before the thread starts, so a client can connect as soon as the
    // constructor returns; the connection waits in the backlog until it is accepted.
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Bounds the wait for a client, so the join in the destructor returns even when nobody ever
      // connects.
      if (::poll(&p, 1, 30000) != 1) return;
      auto s = test::RawSocket::adopt(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      asked_ = test::read_frame(s, milliseconds(5000)).has_value();
      test::send_frame(s, answer_);
      // Keeps this end open until the client has hung up, or for five seconds at most, so the
      // answer is not followed at once by a close.
      s.wait_closed(milliseconds(5000));
    });
  }
  ~MainProcess() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The thread writes asked_ without a lock, so the value may be read only after the join. This
  // blocks until the exchange is over or has timed out.
  bool asked() {
    if (thread_.joinable()) thread_.join();
    return asked_;
  }

 private:
  std::string answer_, dir_, path_;
  int fd_ = -1;
  bool asked_ = false;
  std::thread thread_;
};

// Either setting is enough by itself: the first answer has a proxy and "N" for WebSocket, the
// second no proxy and "Y". Both must store SYMMETRIC without a connection to the fake server.
TEST_F(NatProbe, AProxyOrWebSocketFromTheMainProcessStoresSymmetricWithoutConnecting) {
  const char* answers[] = {
      R"({"t":"SocksWs","c":[{"proxy":"127.0.0.1:1080","username":"","password":""},"N"]})",
      R"({"t":"SocksWs","c":[null,"Y"]})",
  };
  // As in the service: the probes ask through the IPC client.
  compose_process();
  for (const char* answer : answers) {
    // Undoes what the previous answer may have stored, so only the current answer can lead to the
    // short cut.
    vyx_common::config2_set_socks(std::nullopt);
    vyx_common::config2_set_option("allow-websocket", "N");
    vyx_common::config2_set_nat_type(0);
    FakeNatServer fake({Reply::answer(4000), Reply::answer(4000)});
    point_at(fake.address());
    // Has to exist before the series starts, as the series asks the main process first.
    MainProcess main(answer);

    run_nat_probe_rounds();

    EXPECT_TRUE(main.asked()) << answer;
    EXPECT_EQ(vyx_common::config2_nat_type(), vyx_common::SYMMETRIC) << answer;
    bool pending = false;
    EXPECT_TRUE(fake.finish(&pending).empty()) << answer;
    EXPECT_FALSE(pending) << answer;
    // The log is not cleared between the answers, so this covers all rounds so far.
    EXPECT_EQ(lines_starting("Testing nat ..."), 0u);
  }
}

// The stored setting says "N" until the hook turns it to "Y". If the state were read before the
// hook ran, the series would connect to the fake server and store ASYMMETRIC from its two equal
// ports.
TEST_F(NatProbe, TheRefreshHookRunsBeforeTheDirectStateIsRead) {
  vyx_common::config2_set_option("allow-websocket", "N");
  FakeNatServer fake({Reply::answer(4000), Reply::answer(4000)});
  point_at(fake.address());
  int refreshed = 0;
  probe_hooks().refresh_proxy_settings = [&refreshed]() -> boost::asio::awaitable<void> {
    ++refreshed;
    vyx_common::config2_set_option("allow-websocket", "Y");
    co_return;
  };

  run_nat_probe_rounds();
  // The hook holds a reference to a local variable and would outlive it, so it is removed before
  // the test returns.
  probe_hooks().refresh_proxy_settings = nullptr;

  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(vyx_common::config2_nat_type(), vyx_common::SYMMETRIC);
  bool pending = false;
  EXPECT_TRUE(fake.finish(&pending).empty());
  EXPECT_FALSE(pending);
  EXPECT_EQ(lines_starting("Testing nat ..."), 0u);
}

TEST_F(NatProbe, InstalledStarterRunsBothThreadsToTheirEnd) {
  // Nothing here may reach a public server.
  set_stun_ipv6_servers({"127.0.0.1:9"});
  // Sends the NAT thread down the short cut, so it stores SYMMETRIC without needing any server.
  vyx_common::config2_set_option("allow-websocket", "Y");
  std::mutex m;
  std::condition_variable cv;
  // A multiset, so a probe that reported its end twice would show up in the comparison, where a
  // set would hide it.
  std::multiset<std::string> ended;
  // Called from both probe threads, hence the lock. It is installed before they are started, or an
  // early end could go unnoticed.
  probe_hooks().thread_ended = [&](std::string_view probe) {
    std::lock_guard lk(m);
    ended.insert(std::string(probe));
    cv.notify_all();
  };
  // Has to come before the next line, which calls the starter that this installs.
  compose_process();
  network_hooks().spawn_probe_threads();
  std::unique_lock lk(m);
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return ended.size() == 2; }));
  EXPECT_EQ(ended, (std::multiset<std::string>{"nat", "public-ipv6"}));
  lk.unlock();
  // Cleared once both ends are reported, since the hook refers to the mutex, the condition
  // variable and the set of this test.
  probe_hooks().thread_ended = nullptr;
  EXPECT_EQ(vyx_common::config2_nat_type(), vyx_common::SYMMETRIC);
  // The only STUN server configured is an IPv4 address, which the IPv6 probe cannot resolve, so
  // that thread ends with this one line.
  EXPECT_EQ(log_.count("Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: 127.0.0.1:9"),
            1u);
}

}  // namespace
}  // namespace corvane::common::probes
