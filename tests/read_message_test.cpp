/*
 * Checks how read_message_within treats skipped replies, unusable input and silence, using raw
 * bytes sent over a TCP stream pair. Each test queues hex text on the peer side, then read_within
 * runs one read to its end and answered_port reduces the result to a number. Bytes a read leaves
 * behind stay on the pair, so a second read on it shows where the first one stopped.
 */
#include "common/probes/read_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vyx_test/stream_test_support.hpp"

namespace corvane::common::probes {
namespace {

using vyx_common::kNatProbeAnswerField;
using vyx_common::RendezvousEnvelope;
using vyx_common::test::TcpStreamPair;

constexpr const char* kSkippedReply = "0c ca 01 00";
constexpr const char* kAnswerPort7 = "14 aa 01 02 08 07";

// Blocks the calling thread until the read ends. The tests pass nullopt only when the bytes they
// need have already been sent.
std::optional<RendezvousEnvelope> read_within(TcpStreamPair& pair, std::optional<uint64_t> timeout_ms) {
  return vyx_common::test::run_sync(pair.ctx, read_message_within(*pair.stream, timeout_ms));
}

// Gives -1 both for no envelope and for one holding another member, so a failed read shows up as a
// mismatch with 7.
int answered_port(const std::optional<RendezvousEnvelope>& e) {
  if (!e || !e->get<kNatProbeAnswerField>()) return -1;
  return e->get<kNatProbeAnswerField>()->port;
}

TEST(ReadMessageWithin, OneSkippedReplyIsPassedOverAndTheSecondWaitHasTheWholeTimeOut) {
  TcpStreamPair pair;
  pair.peer_sends(kSkippedReply);
  // The answer comes after more than half the time-out: a second pass with
  // only what is left of the first would miss it.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pair.peer_sends(kAnswerPort7);
  });
  auto got = read_within(pair, 2000);
  // The thread holds pair by reference, so it must end before pair is destroyed.
  late.join();
  EXPECT_EQ(answered_port(got), 7);
}

TEST(ReadMessageWithin, TwoSkippedRepliesGiveNothingAndLeaveTheNextMessageUnread) {
  TcpStreamPair pair;
  pair.peer_sends(std::string(kSkippedReply) + kSkippedReply + kAnswerPort7);
  EXPECT_FALSE(read_within(pair, std::nullopt));
  EXPECT_EQ(answered_port(read_within(pair, std::nullopt)), 7);
}

TEST(ReadMessageWithin, WhatEndsTheReadWithoutAnEnvelope) {
  struct Case {
    const char* label;
    const char* peer_sends;
    // True closes the peer after its bytes; false keeps the stream open for a following answer.
    bool close;
  } cases[] = {
      {"a payload that does not parse, even on the first pass", "04 00", false},
      {"the end of the stream", "", true},
      {"input ending inside a frame", "28 01", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TcpStreamPair pair;
    pair.peer_sends(c.peer_sends);
    if (c.close) pair.peer_closes();
    else pair.peer_sends(kAnswerPort7);  // must stay unread after a refused payload
    EXPECT_FALSE(read_within(pair, 10000));
    if (!c.close) {
      EXPECT_EQ(answered_port(read_within(pair, 10000)), 7);
    }
  }
  TcpStreamPair silent;
  EXPECT_FALSE(read_within(silent, 100)) << "nothing within the time-out";
}

TEST(ReadMessageWithin, AnEnvelopeWithoutAMemberIsReturned) {
  TcpStreamPair pair;
  pair.peer_sends("00");
  auto got = read_within(pair, std::nullopt);
  // Stops the test here when nothing was read, because the next line dereferences got.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->member_field(), 0);
}

}  // namespace
}  // namespace corvane::common::probes
