// The service under load, with slow and hostile peers, and with its
// descriptors exhausted. Every count and wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>


#include "served_service.hpp"

namespace corvane::test {
namespace {

TEST(Load, ThousandConcurrentReadsThenSixtyFourConcurrentHandOvers) {
  ASSERT_GE(raise_own_nofile_limit(4096), 2200u);
  Served s;
  ASSERT_TRUE(s.serving());

  std::vector<RawSocket> conns;
  for (int i = 0; i < 1000; ++i) {
    conns.push_back(s.peer().connect());
    ASSERT_TRUE(conns.back()) << "connection " << i;
  }
  for (auto& c : conns) ASSERT_TRUE(send_frame(c, kSyncRequest));
  std::optional<std::string> first;
  for (size_t i = 0; i < conns.size(); ++i) {
    auto reply = read_frame(conns[i], milliseconds(20000));
    ASSERT_TRUE(is_records_reply(reply)) << "client " << i;
    if (!first) first = reply;
    EXPECT_EQ(*reply, *first) << "client " << i;
  }
  conns.clear();

  std::vector<RawSocket> writers;
  for (int i = 0; i < 64; ++i) writers.push_back(s.peer().connect());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(send_frame(writers[i], hand_over_json(i + 1)));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(read_frame(writers[i], milliseconds(20000)), kSyncAck) << "writer " << i;

  // The records now in force are one of the handed-over pairs, both files
  // carry that same pair, and nothing was left behind.
  auto now = s.read_records();
  ASSERT_TRUE(is_records_reply(now));
  int seq = reply_seq(*now);
  EXPECT_GE(seq, 1);
  EXPECT_LE(seq, 64);
  EXPECT_NE(now->find("\"salt\":\"seq" + std::to_string(seq) + "\""), std::string::npos);
  EXPECT_EQ(config2_file_seq(s.inst().config2_file()), seq);
  EXPECT_EQ(config_file_seq(s.inst().config_file()), seq);
  EXPECT_EQ(stray_settings_entries(s.inst().settings_dir()), std::vector<std::string>{});
  EXPECT_EQ(error_lines(s.inst()), 0u) << s.inst().log();
}

TEST(Load, SlowAndStuckPeersDoNotHoldOthersUp) {
  ASSERT_GE(raise_own_nofile_limit(4096), 1000u);
  Served s;
  ASSERT_TRUE(s.serving());

  // 200 peers each hold a frame open: its header and part of its payload.
  std::vector<RawSocket> partial;
  for (int i = 0; i < 200; ++i) {
    partial.push_back(s.peer().connect());
    ASSERT_TRUE(partial.back());
    std::string half = hand_over_json(1000 + i);
    ASSERT_TRUE(partial.back().send_all(raw_frame_header(half.size(), 2) + half.substr(0, half.size() / 2)));
  }
  // One peer asks and asks but never reads a reply, until the service's
  // writes to it block.
  RawSocket stuck = s.peer().connect();
  ASSERT_TRUE(stuck);
  stuck.set_receive_buffer(4096);
  std::string req = raw_frame_header(kSyncRequest.size(), 1) + kSyncRequest;
  size_t sent = 0;
  for (int i = 0; i < 20000 && stuck.send_some(req) == req.size(); ++i) sent += req.size();
  EXPECT_GT(sent, 100 * req.size());

  // Everyone else is still served, each within its own time-out.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(is_records_reply(s.read_records(milliseconds(3000)))) << "client " << i;
  EXPECT_TRUE(s.proc().running());

  // The partial frames still complete normally once their rest arrives.
  for (int i = 0; i < 200; i += 40) {
    std::string half = hand_over_json(1000 + i);
    ASSERT_TRUE(partial[i].send_all(half.substr(half.size() / 2)));
    EXPECT_EQ(read_frame(partial[i], milliseconds(3000)), kSyncAck);
  }
}

// "Couldn't get client: " lines, with the events each reports as suppressed.
size_t accept_failures_logged(const ServiceInstall& inst) {
  std::istringstream log(inst.log());
  const std::string suffix = " similar events)";
  size_t n = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Couldn't get client: ") == std::string::npos) continue;
    ++n;
    auto at = line.rfind(" (suppressed ");
    if (at != std::string::npos && line.size() > suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
      n += std::stoul(line.substr(at + 13));
  }
  return n;
}

TEST(Load, DescriptorExhaustionPausesLogsBoundedAndRecovers) {
  Served s;
  ASSERT_TRUE(s.serving());
  // The records are loaded before descriptors run out.
  ASSERT_TRUE(is_records_reply(s.read_records()));
  pid_t pid = s.proc().pid();
  auto before = nofile_limit(pid);
  ASSERT_TRUE(before);

  // Room for nothing more: every accept fails with "too many open files".
  long open_now = open_fd_count(pid);
  ASSERT_GT(open_now, 0);
  ASSERT_TRUE(set_nofile_limit(pid, static_cast<rlim_t>(open_now), before->rlim_max));
  std::vector<RawSocket> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(s.peer().connect());
  for (auto& w : waiting) ASSERT_TRUE(w && send_frame(w, kSyncRequest));

  size_t lines_before = s.inst().log_count("Couldn't get client: ");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  size_t attempts = accept_failures_logged(s.inst());
  size_t lines = s.inst().log_count("Couldn't get client: ") - lines_before;
  EXPECT_TRUE(s.proc().running()) << "exit " << s.proc().wait_exit(milliseconds(100)).value_or(-1) << "\n"
                                  << s.inst().log();
  // Failed accepts are paced, not spun: a handful per second, not millions.
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, 200u);
  // And logged at a bounded rate.
  EXPECT_LE(lines, 6u);

  // Descriptors free up: the waiting clients are served.
  ASSERT_TRUE(set_nofile_limit(pid, before->rlim_cur, before->rlim_max));
  for (auto& w : waiting) EXPECT_TRUE(is_records_reply(read_frame(w, milliseconds(5000))));
  EXPECT_TRUE(is_records_reply(s.read_records()));
}

}  // namespace
}  // namespace corvane::test
