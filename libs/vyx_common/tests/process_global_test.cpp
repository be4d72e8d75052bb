#include "vyx_common/process_global.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vyx_common {
namespace {

struct CountsDestruction {
  explicit CountsDestruction(int* destroyed, int value) : destroyed(destroyed), value(value) {}
  ~CountsDestruction() { ++*destroyed; }
  int* destroyed;
  int value;
};

TEST(NoDestructor, BuildsInPlaceAndNeverDestroys) {
  int destroyed = 0;
  {
    NoDestructor<CountsDestruction> held{&destroyed, 7};
    EXPECT_EQ(held->value, 7);
    held.get().value = 8;
    EXPECT_EQ((*held).value, 8);
  }
  EXPECT_EQ(destroyed, 0);
}

TEST(Guarded, WithCallsDoNotInterleave) {
  Guarded<int> counter;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // A read, a yield and a write: lost updates unless the calls are serialised.
        counter.with([](int& v) {
          int seen = v;
          std::this_thread::yield();
          v = seen + 1;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.snapshot(), kThreads * kRounds);
  EXPECT_EQ(counter.with([](int& v) { return v * 2; }), 2 * kThreads * kRounds);
}

}  // namespace
}  // namespace vyx_common
