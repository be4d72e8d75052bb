// The start rule of the network probes, the NAT series' flag and back-off,
// and the elapsed-time form of its log line.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "ipc/probe_guard.hpp"
#include "server/network_hooks.hpp"
#include "vyx_test/test_home.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/network_settings.hpp"

namespace corvane::common {

using ipc::start_network_probes;
using server::network_hooks;

namespace {

using namespace std::chrono_literals;

// Checks by table when the probe threads are started and how an elapsed time is written. The start
// test puts a counter in the spawn hook, stores the proxy and websocket settings, then passes the
// earlier direct state to start_network_probes and compares the count.
TEST(NetworkProbeStart, ProbesStartExactlyWhenTheDirectStateChanged) {
  struct Case {
    bool was_direct;
    bool proxy_now;
    bool websocket_now;
    bool starts;
  };
  // Direct now means neither proxy nor websocket, and probes start when that differs from
  // was_direct. Direct before with a proxy now goes from true to false and starts them; not direct
  // before with a websocket now stays false and starts nothing.
  const Case cases[] = {
      {true, true, false, true},   {true, true, true, true},    {true, false, true, true},
      {true, false, false, false}, {false, true, false, false}, {false, true, true, false},
      {false, false, true, false}, {false, false, false, true},
  };
  vyx_test::TestHome home;
  for (const auto& c : cases) {
    int spawned = 0;
    network_hooks().spawn_probe_threads = [&] { ++spawned; };
    vyx_common::config2_set_socks(c.proxy_now ? std::optional(vyx_common::Socks5Server("127.0.0.1:1080", "", ""))
                                              : std::nullopt);
    vyx_common::config2_set_option("allow-websocket", c.websocket_now ? "Y" : "N");
    start_network_probes(c.was_direct);
    EXPECT_EQ(spawned, c.starts ? 1 : 0) << "was direct " << c.was_direct << ", proxy " << c.proxy_now
                                         << ", websocket " << c.websocket_now;
    // The lambda refers to this pass's counter, so it must be gone before the counter is.
    network_hooks().spawn_probe_threads = nullptr;
  }
}

TEST(NatElapsedText, LargestUnitOfAtLeastOneWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* want;
  };
  // 830500us is below one second, so it becomes 830.5ms; 301s stays in seconds, as no larger unit
  // is used.
  const Case cases[] = {
      {1250ms, "1.25s"},    {830500us, "830.5ms"}, {1us, "1\u00b5s"},   {999ns, "999ns"},
      {1s, "1s"},           {1000000001ns, "1.000000001s"},             {1ms, "1ms"},
      {1500ns, "1.5\u00b5s"}, {0ns, "0ns"},         {301s, "301s"},
  };
  for (const auto& c : cases) EXPECT_EQ(elapsed_text(c.elapsed), c.want) << c.elapsed.count() << " ns";
}

}  // namespace
}  // namespace corvane::common
