// The service killed at random points while records are handed over, and
// restarted over what a killed instance left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "served_service.hpp"

namespace corvane::test {
namespace {

TEST(Faults, SigkillDuringHandOversLeavesOldOrNewCompleteRecords) {
  Served s;
  ASSERT_TRUE(s.serving());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Kills fall within this many microseconds of a batch; on a loaded machine
  // a store may take longer, so the range widens while no kill has yet come
  // after one.
  int max_delay_us = 6000;

  const int kKills = 200;
  const int kBatch = 12;
  int next_seq = 1;
  int floor_seq = -2;  // the files may not fall back behind this (an acknowledged pair)
  // Before the first hand-over: no file yet, or the record the service
  // made itself (no seq).
  std::set<int> valid = {-1, -2};
  // A service restarted over a missing file makes its own record (no seq) on
  // first use, so a missing file may come back as the service's own one.
  bool own1_ok = true, own2_ok = true;
  int kills_after_a_store = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    RawSocket c = s.peer().connect();
    ASSERT_TRUE(c) << "kill " << kill;
    std::string batch;
    int first = next_seq;
    for (int i = 0; i < kBatch; ++i) {
      valid.insert(next_seq);
      batch += frame_bytes(hand_over_json(next_seq++));
    }
    ASSERT_TRUE(c.send_all(batch));
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_delay_us)(rng)));
    s.proc().stop();

    // Acknowledged hand-overs were stored before their acknowledgement.
    std::string acks;
    c.wait_closed(milliseconds(2000), &acks);
    int acked = static_cast<int>(acks.size() / frame_bytes(kSyncAck).size());
    if (acked > 0) floor_seq = first + acked - 1;

    int seq2 = config2_file_seq(s.inst().config2_file());
    int seq1 = config_file_seq(s.inst().config_file());
    const bool own2 = own2_ok && seq2 == -2;
    const bool own1 = own1_ok && seq1 == -2;
    ASSERT_TRUE(valid.count(seq2) || own2) << "kill " << kill << ": Config2 file holds " << seq2;
    ASSERT_TRUE(valid.count(seq1) || own1) << "kill " << kill << ": Config file holds " << seq1;
    if (!own2) {
      ASSERT_GE(seq2, floor_seq) << "kill " << kill;
    }
    if (!own1) {
      ASSERT_GE(seq1, floor_seq) << "kill " << kill;
    }
    if (seq2 >= first) ++kills_after_a_store;
    if (kills_after_a_store == 0 && kill % 10 == 9) max_delay_us = std::min(2 * max_delay_us, 200000);
    // What is in the files now is the only state a restart can come back to.
    valid = {seq1, seq2};
    floor_seq = std::min(seq1, seq2);
    own1_ok = seq1 < 0;
    own2_ok = seq2 < 0;

    // Over the stale socket and pid file, the restarted service serves the
    // stored records.
    ASSERT_TRUE(s.restart()) << "kill " << kill << "\n" << s.inst().log();
    auto reply = s.read_records();
    ASSERT_TRUE(is_records_reply(reply)) << "kill " << kill;
    if (seq2 >= 0) {
      EXPECT_EQ(reply_seq(*reply), seq2) << "kill " << kill;
    }
    if (seq1 >= 0) {
      EXPECT_NE(reply->find("\"salt\":\"seq" + std::to_string(seq1) + "\""), std::string::npos) << "kill " << kill;
    }
  }
  // The kills fell at different points: some before, some after stores.
  EXPECT_GT(kills_after_a_store, 0);
}

struct stat lstat_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(Faults, SecondInstanceNeverDisturbsALiveOne) {
  Served s;
  ASSERT_TRUE(s.serving());
  struct stat sock_before = lstat_of(s.inst().socket_path());
  std::string pid_before = read_file(s.inst().pid_path());

  ServiceProcess second(s.inst());
  EXPECT_EQ(second.wait_exit(milliseconds(15000)), 0);
  EXPECT_TRUE(s.inst().log_contains("Failed to start ipc_service: ")) << s.inst().log();

  struct stat sock_after = lstat_of(s.inst().socket_path());
  EXPECT_EQ(sock_after.st_ino, sock_before.st_ino);
  EXPECT_EQ(read_file(s.inst().pid_path()), pid_before);
  EXPECT_TRUE(s.proc().running());
  EXPECT_TRUE(is_records_reply(s.read_records()));
}

}  // namespace
}  // namespace corvane::test
