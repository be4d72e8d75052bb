// Privacy mode under load: worker threads turn it on and off and switch
// implementations while another plugs, unplugs and reconfigures displays and
// the main thread runs the main queue and its clock. Everything must finish
// (no thread waits for another while holding a privacy lock) and end in a
// consistent state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "privacy_mode/privacy_mode.hpp"
#include "standin/fake.hpp"
#include "vyx_test/privacy_native_snapshot.hpp"
#include "vyx_test/test_home.hpp"
#include "vyx_test/watchdog.hpp"

using namespace corvane::privacy_mode;
using corvane::ipc::messages::PrivacyModeState;
using standin::fake::FakePlatform;

namespace {

TEST(PrivacyStress, WorkersPlugsAndTicksFinishConsistently) {
  vyx_test::TestHome home;
  FakePlatform fake;
  fake.add_display("UUID-A");
  fake.add_display("UUID-B", 1024);
  vyx_test::Watchdog watchdog(std::chrono::seconds(240));

  constexpr int kWorkers = 4;
  constexpr int kRounds = 1000;
  std::atomic<int> running{kWorkers + 1};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w));
      for (int i = 0; i < kRounds; ++i) {
        int32_t conn = static_cast<int32_t>(rng() % 3) * 5;  // 0, 5 or 10
        switch (rng() % 4) {
          case 0:
            with_current_privacy_mode_impl([&](PrivacyModeImpl* impl) {
              if (impl) (void)impl->turn_on(conn);
            });
            break;
          case 1:
            (void)turn_off_privacy_mode(conn, PrivacyModeState::OffByPeer);
            break;
          case 2:
            switch_privacy_mode_impl(rng() % 2 ? "privacy_mode_impl_macos" : "privacy_mode_impl_none");
            break;
          default:
            (void)corvane::test::native_snapshot();
        }
      }
      --running;
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(99);
    std::vector<standin::DisplayId> plugged;
    for (int i = 0; i < kRounds; ++i) {
      switch (rng() % 4) {
        case 0:
          // Some arrive without UUID, which ends privacy mode through the queue.
          plugged.push_back(rng() % 4 ? fake.plug("UUID-P" + std::to_string(i)) : fake.plug(std::nullopt));
          break;
        case 1:
          if (!plugged.empty()) {
            fake.unplug(plugged.back());
            plugged.pop_back();
          }
          break;
        case 2:
          fake.change_mode(1);
          break;
        default:
          fake.system_restores_gamma(2);
      }
    }
    for (auto id : plugged) fake.unplug(id);
    --running;
  });

  while (running.load() > 0) {
    fake.drain();
    fake.advance(200);
  }
  for (auto& t : threads) t.join();
  fake.advance(10000);

  auto off = turn_off_privacy_mode(0, PrivacyModeState::OffSucceeded);
  ASSERT_TRUE(off);
  EXPECT_TRUE(*off);
  fake.advance(10000);
  auto s = corvane::test::native_snapshot();
  EXPECT_FALSE(s.privacy_active);
  EXPECT_FALSE(s.monitor_running);
  EXPECT_FALSE(s.shutdown_requested);
  EXPECT_EQ(s.saved_tables, 0u);
  EXPECT_FALSE(fake.tap_installed());
  EXPECT_EQ(fake.reconfiguration_callback_count(), 0u);
  EXPECT_EQ(fake.pending(), 0u);
  EXPECT_TRUE(fake.shows_profile(1));
  EXPECT_TRUE(fake.shows_profile(2));
}

}  // namespace
