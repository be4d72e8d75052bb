// The text helpers: the elapsed-time form of the NAT-type test's log line.
#include <gtest/gtest.h>

#include <chrono>

#include "common/text.hpp"

namespace corvane::common {
namespace {

using namespace std::chrono_literals;

TEST(NatElapsedText, LargestUnitOfAtLeastOneWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* want;
  };
  const Case cases[] = {
      {1250ms, "1.25s"},    {830500us, "830.5ms"}, {1us, "1\u00b5s"},   {999ns, "999ns"},
      {1s, "1s"},           {1000000001ns, "1.000000001s"},             {1ms, "1ms"},
      {1500ns, "1.5\u00b5s"}, {0ns, "0ns"},         {301s, "301s"},
  };
  for (const auto& c : cases) EXPECT_EQ(elapsed_text(c.elapsed), c.want) << c.elapsed.count() << " ns";
}

}  // namespace
}  // namespace corvane::common
