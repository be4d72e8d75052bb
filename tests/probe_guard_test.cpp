// The probe guard and the start rule of the network probes: they start only
// when the service switched between connecting directly and through a proxy
// or WebSocket.
#include <gtest/gtest.h>

#include <optional>

#include "ipc/probe_guard.hpp"
#include "server/network_hooks.hpp"
#include "vyx_test/test_home.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/network_settings.hpp"

namespace corvane::ipc {

using server::network_hooks;

namespace {

// Each guard lives in its own block, so the count is read after its destructor has run. The hook
// counts starts in place of launching real probe threads.
TEST(ProbeGuard, StartsProbesOnlyWhenTheDirectConditionFlips) {
  vyx_test::TestHome home;
  int spawned = 0;
  network_hooks().spawn_probe_threads = [&] { ++spawned; };
  EXPECT_TRUE(websocket_off_without_proxy());

  { ProbeGuard g; vyx_common::config2_set_option("enable-abr", "N"); }
  // This option has no part in the direct condition, so changing it starts nothing.
  EXPECT_EQ(spawned, 0);
  { ProbeGuard g; vyx_common::config2_set_option("allow-websocket", "Y"); }
  EXPECT_EQ(spawned, 1);
  EXPECT_FALSE(websocket_off_without_proxy());
  { ProbeGuard g; vyx_common::config2_set_option("allow-websocket", "N"); }
  EXPECT_EQ(spawned, 2);

  // A proxy means no direct connection, whatever the option says.
  { ProbeGuard g; vyx_common::config2_set_socks(vyx_common::Socks5Server("127.0.0.1:1080", "", "")); }
  EXPECT_EQ(spawned, 3);
  EXPECT_FALSE(websocket_off_without_proxy());
  { ProbeGuard g; vyx_common::config2_set_option("allow-websocket", "Y"); }
  // The proxy already ruled out a direct connection, so switching WebSocket on flips nothing and
  // the count stays at 3.
  EXPECT_EQ(spawned, 3);
}

// The eight rows cover every combination of the three inputs. Direct now means neither proxy nor
// WebSocket, and probes start when that differs from was_direct: the last row goes from not direct
// to direct and starts them, while {false, false, true} stays not direct.
TEST(NetworkProbeStart, ProbesStartExactlyWhenTheDirectStateChanged) {
  struct Case {
    bool was_direct;
    bool proxy_now;
    bool websocket_now;
    bool starts;
  };
  const Case cases[] = {
      {true, true, false, true},   {true, true, true, true},    {true, false, true, true},
      {true, false, false, false}, {false, true, false, false}, {false, true, true, false},
      {false, false, true, false}, {false, false, false, true},
  };
  vyx_test::TestHome home;
  for (const auto& c : cases) {
    int spawned = 0;
    network_hooks().spawn_probe_threads = [&] { ++spawned; };
    // Passing nullopt clears the proxy that an earlier row may have stored.
    vyx_common::config2_set_socks(c.proxy_now ? std::optional(vyx_common::Socks5Server("127.0.0.1:1080", "", ""))
                                              : std::nullopt);
    vyx_common::config2_set_option("allow-websocket", c.websocket_now ? "Y" : "N");
    start_network_probes(c.was_direct);
    EXPECT_EQ(spawned, c.starts ? 1 : 0) << "was direct " << c.was_direct << ", proxy " << c.proxy_now
                                         << ", websocket " << c.websocket_now;
    // The hook refers to this pass's counter, so it is removed before the counter goes out of
    // scope.
    network_hooks().spawn_probe_threads = nullptr;
  }
}

}  // namespace
}  // namespace corvane::ipc
