// SyncConfig on the service channel: the reused reply frame never outlives a
// change of either record, and hand-overs are stored off the service's
// thread in the order they were taken while other connections are served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <thread>

#include "async_run.hpp"
#include "ipc/handler.hpp"
#include "ipc/messages/data_json.hpp"
#include "ipc/server.hpp"
#include "served_service.hpp"
#include "server/network_hooks.hpp"
#include "vyx_test/test_home.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/permanent_password.hpp"
#include "vyx_common/trusted_devices.hpp"
#include "vyx_test/log_capture.hpp"

namespace corvane::ipc {

using vyx_common::UniqueFd;
using messages::Box;
using messages::Data;
using messages::read_data_from_json;
using messages::write_data;
using server::network_hooks;
namespace data = messages::data;

namespace {

using namespace std::chrono_literals;

using test::RawSocket;

bool has_frame(const RawSocket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The reply a read must give now: the records in force, freshly encoded.
std::string records_reply() {
  const Data d(data::SyncConfig{Box<data::SyncConfigPayload>(
      data::SyncConfigPayload(vyx_common::config_snapshot(), vyx_common::config2_snapshot()))});
  return write_data(d);
}

class SyncReply : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    auto opened = IpcConnection::open(ctx_.get_executor(), UniqueFd(sv[0]));
    ASSERT_TRUE(opened.has_value());
    conn_.emplace(std::move(*opened));
    peer_ = RawSocket::adopt(sv[1]);
    network_hooks().spawn_probe_threads = [] {};
  }

  std::string read() {
    test::run_sync(ctx_, handle(Data(data::SyncConfig{}), *conn_));
    return test::read_frame(peer_).value_or("no reply");
  }

  vyx_test::TestHome home_;
  boost::asio::io_context ctx_;
  std::optional<IpcConnection> conn_;
  RawSocket peer_;
};

TEST_F(SyncReply, EveryChangeOfEitherRecordIsSeenByTheNextRead) {
  using namespace vyx_common;
  int n = 0;
  auto next = [&] { return std::to_string(++n); };
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"replace Config", [&] {
         auto c = config_snapshot();
         c.salt = "salt" + next();
         ASSERT_TRUE(replace_config(std::move(c)));
       }},
      {"replace Config2", [&] {
         auto c = config2_snapshot();
         c.options["seq"] = next();
         ASSERT_TRUE(replace_config2(std::move(c)));
       }},
      {"install and store Config", [&] {
         auto c = config_snapshot();
         c.keys_confirmed["rs" + next()] = true;
         auto state = install_config(std::move(c));
         ASSERT_TRUE(state);
         store_config_state(*state);
       }},
      {"install Config2 (store still to come)", [&] {
         auto c = config2_snapshot();
         c.nat_type = ++n;
         ASSERT_TRUE(install_config2(std::move(c)));
       }},
      {"Config id", [&] { config_set_id("1" + next() + "2345678"); }},
      {"Config salt", [&] { config_set_salt("fresh" + next()); }},
      // A hashed password refuses a new salt: cleared again for the next round.
      {"permanent password set", [&] { ASSERT_TRUE(set_permanent_password("Secret-" + next())); }},
      {"permanent password cleared", [&] { ASSERT_TRUE(set_permanent_password("")); }},
      {"Config2 option", [&] { config2_set_option("enable-abr", n++ % 2 ? "N" : "Y"); }},
      {"Config2 options", [&] { config2_set_options({{"seq", next()}}); }},
      {"trusted devices", [&] {
         const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
         set_trusted_devices({TrustedDevice{{1, 2, 3}, now, "id" + next(), "name", "Linux"}});
       }},
  };
  for (bool other_thread : {false, true}) {
    for (const auto& [name, change] : changes) {
      const std::string before = read();
      EXPECT_EQ(read(), before) << name << ": unchanged records give the same reply";
      if (other_thread)
        std::thread(change).join();
      else
        change();
      const std::string after = read();
      EXPECT_NE(after, before) << name << (other_thread ? " on another thread" : "");
      EXPECT_EQ(after, records_reply()) << name << (other_thread ? " on another thread" : "");
    }
  }
}

TEST_F(SyncReply, AHandOverIsSeenByTheNextReadOnTheSameConnection) {
  const std::string before = read();
  test::run_sync(ctx_, handle(*read_data_from_json(test::hand_over_json(7)), *conn_));
  EXPECT_EQ(test::read_frame(peer_), test::kSyncAck);
  const std::string after = read();
  EXPECT_NE(after, before);
  EXPECT_EQ(test::reply_seq(after), 7);
  EXPECT_EQ(after, records_reply());
}

// A pair the next start could not read back is refused whole, whichever
// record is too large: nothing installed or stored, no acknowledgement.
TEST_F(SyncReply, AHandOverTooLargeForItsFilesIsRefusedWhole) {
  test::run_sync(ctx_, handle(*read_data_from_json(test::hand_over_json(1)), *conn_));
  ASSERT_EQ(test::read_frame(peer_), test::kSyncAck);
  const std::string before = read();
  const std::string file1 = vyx_test::read_file(vyx_common::settings_file_path(""));
  const std::string file2 = vyx_test::read_file(vyx_common::settings_file_path("2"));
  const std::string big(9u << 20, 'p');
  struct Case {
    const char* what;
    std::string json;
    const char* line;
  } cases[] = {
      {"Config2 with a 9 MiB option", test::hand_over_json(2, big.size()), "Refusing 2 config: "},
      {"Config with a 9 MiB salt", [&] {
         std::string json = test::hand_over_json(3);
         json.replace(json.find(R"("seq3")"), 6, '"' + big + '"');
         return json;
       }(), "Refusing  config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vyx_test::LogCapture cap;
    test::run_sync(ctx_, handle(*read_data_from_json(c.json), *conn_));
    EXPECT_FALSE(has_frame(peer_));
    EXPECT_EQ(cap.count_prefix(c.line), 1u);
    EXPECT_EQ(read(), before);
    EXPECT_EQ(vyx_test::read_file(vyx_common::settings_file_path("")), file1);
    EXPECT_EQ(vyx_test::read_file(vyx_common::settings_file_path("2")), file2);
  }
}

// Holds the file writes of both records (the writer thread waits on the
// records' store locks) until released.
class HeldStores {
 public:
  HeldStores() : config_(vyx_common::global_config().store_lock), config2_(vyx_common::global_config2().store_lock) {}
  void release() {
    config2_.unlock();
    config_.unlock();
  }

 private:
  std::unique_lock<std::mutex> config_;
  std::unique_lock<std::mutex> config2_;
};

class ServedConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    network_hooks().spawn_probe_threads = [] {};
    // Loaded before anything is held.
    (void)vyx_common::config_generation();
    (void)vyx_common::config2_generation();
  }
  void TearDown() override {
    work_.reset();
    ctx_.stop();
    if (runner_.joinable()) runner_.join();
  }

  // A connection served on the "_service" channel; the test's end of it.
  RawSocket& open() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    auto opened = IpcConnection::open(ctx_.get_executor(), UniqueFd(sv[0]));
    EXPECT_TRUE(opened.has_value());
    boost::asio::co_spawn(ctx_, serve_connection(std::move(*opened), "_service"), boost::asio::detached);
    return peers_.emplace_back(RawSocket::adopt(sv[1]));
  }
  void run() {
    runner_ = std::thread([this] { ctx_.run(); });
  }
  // Reads on `s` until a reply carries `seq`; false when none does in time.
  static bool read_until_seq(RawSocket& s, int seq) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (!test::send_frame(s, test::kSyncRequest)) return false;
      auto reply = test::read_frame(s);
      if (!test::is_records_reply(reply)) return false;
      if (test::reply_seq(*reply) == seq) return true;
    }
    return false;
  }

  vyx_test::TestHome home_;
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::thread runner_;
  std::deque<RawSocket> peers_;
};

TEST_F(ServedConnections, HandOversAreStoredInOrderWhileOthersAreServedFromMemory) {
  RawSocket& first = open();
  RawSocket& second = open();
  RawSocket& reader = open();
  run();
  HeldStores held;

  // Each hand-over is in force for readers at once, while its files are not
  // yet written and its client has no acknowledgement.
  ASSERT_TRUE(test::send_frame(first, test::hand_over_json(1)));
  ASSERT_TRUE(read_until_seq(reader, 1));
  ASSERT_TRUE(test::send_frame(second, test::hand_over_json(2)));
  ASSERT_TRUE(read_until_seq(reader, 2));
  EXPECT_FALSE(has_frame(first));
  EXPECT_FALSE(has_frame(second));
  EXPECT_EQ(vyx_common::load_config2().options.count("seq"), 0u);

  held.release();
  // Acknowledged in the order taken: once the second client has its
  // acknowledgement, the first one's is already there.
  EXPECT_EQ(test::read_frame(second, 20s), test::kSyncAck);
  EXPECT_TRUE(has_frame(first));
  EXPECT_EQ(test::read_frame(first), test::kSyncAck);
  // The files hold the records of the hand-over acknowledged last.
  EXPECT_EQ(vyx_common::load_config().salt, "seq2");
  EXPECT_EQ(vyx_common::load_config2().options["seq"], "2");
  EXPECT_EQ(vyx_common::load_config2().rendezvous_server, "rs-2.example.net:21116");
}

TEST(RecordStores, AStoreOvertakenByALaterStateWritesNothing) {
  vyx_test::TestHome home;
  using namespace vyx_common;
  auto older = config2_snapshot();
  older.options["seq"] = "1";
  auto newer = older;
  newer.options["seq"] = "2";
  auto first = install_config2(std::move(older));
  auto second = install_config2(std::move(newer));
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->generation, second->generation);
  store_config2_state(*second);
  const auto stores = config2_store_count();
  store_config2_state(*first);
  EXPECT_EQ(config2_store_count(), stores);
  EXPECT_EQ(load_config2().options["seq"], "2");
  // A change after both is stored as usual.
  config2_set_option("enable-abr", "N");
  EXPECT_EQ(config2_store_count(), stores + 1);
  EXPECT_EQ(load_config2().options["enable-abr"], "N");
  EXPECT_EQ(load_config2().options["seq"], "2");
}

}  // namespace
}  // namespace corvane::ipc
