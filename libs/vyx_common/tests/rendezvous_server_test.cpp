/*
 * Checks which rendezvous server wins when several sources name one. The order is the forced
 * server, the custom option, the preset, the stored server, the stored list and finally the
 * default host. The list and the address are separate queries and differ in one point: a stored
 * server decides the address but leaves the list alone. Measured latencies feed back into this by
 * rewriting the stored server in the second settings record, and the tests count those writes as
 * well as the result.
 */
#include "vyx_common/rendezvous_server.hpp"

#include "records_fixture.hpp"
#include "store_counter.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_test/log_capture.hpp"

#include <gtest/gtest.h>

using namespace vyx_common;
using vyx_test::StoreCounter;

namespace {
const std::string kDefault(kDefaultRendezvousHost);
using List = std::vector<std::string>;

class RendezvousServer : public vyx_test::RecordsTest {};

void set_stored_server(std::string s) {
  update_global_config2([&](Config2& c) {
    c.rendezvous_server = std::move(s);
    return true;
  });
}
}  // namespace

TEST_F(RendezvousServer, DefaultHostWhenNothingConfigured) {
  EXPECT_EQ(rendezvous_server_list(), List{kDefault});
  EXPECT_EQ(rendezvous_server_address(), kDefault + ":21116");
}

TEST_F(RendezvousServer, CustomServer) {
  // A bare host gets port 21116, a given port is kept, and "::1" comes back unchanged. The list
  // returns the custom text as configured, without a port.
  for (auto [custom, address] : {std::pair{"10.0.0.5", "10.0.0.5:21116"}, {"10.0.0.5:30000", "10.0.0.5:30000"},
                                 {"::1", "::1"}}) {
    config2_set_option("custom-rendezvous-server", custom);
    EXPECT_EQ(rendezvous_server_list(), List{custom});
    EXPECT_EQ(rendezvous_server_address(), address);
  }
  // The custom server beats the stored one and a stored list.
  set_stored_server("10.0.0.8");
  // Serial 4 makes the stored list eligible, so it loses here to the custom "::1" left by the last
  // loop round and not for want of a serial.
  config2_set_serial(4);
  config2_set_option("rendezvous-servers", "10.0.0.1,10.0.0.2");
  EXPECT_EQ(rendezvous_server_address(), "::1");
  EXPECT_EQ(rendezvous_server_list(), List{"::1"});
}

TEST_F(RendezvousServer, StoredListNeedsSerialAboveThree) {
  config2_set_option("rendezvous-servers", "10.0.0.1,10.0.0.2");
  config2_set_serial(3);
  EXPECT_EQ(rendezvous_server_list(), List{kDefault});
  config2_set_serial(4);
  EXPECT_EQ(rendezvous_server_list(), (List{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(rendezvous_server_address(), "10.0.0.1:21116");
  // None of these entries is usable, neither localhost nor the empty one nor ::1, so the result is
  // the default host even though the serial is high enough.
  config2_set_option("rendezvous-servers", "localhost,,::1");
  EXPECT_EQ(rendezvous_server_list(), List{kDefault});
  // Entries are not trimmed: the leading space survives into the list.
  config2_set_option("rendezvous-servers", " 10.0.0.1");
  EXPECT_EQ(rendezvous_server_list(), List{" 10.0.0.1"});
}

TEST_F(RendezvousServer, StoredServerBeatsListInAddressOnly) {
  config2_set_serial(4);
  config2_set_option("rendezvous-servers", "10.0.0.1,10.0.0.2");
  set_stored_server("10.0.0.3");
  EXPECT_EQ(rendezvous_server_address(), "10.0.0.3:21116");
  EXPECT_EQ(rendezvous_server_list(), (List{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(RendezvousServer, ProcessWideOverridesComeFirst) {
  config2_set_option("custom-rendezvous-server", "10.0.0.5");
  set_preset_rendezvous_server("10.0.0.6");
  // The preset ranks below the custom option, so setting it changes nothing yet.
  EXPECT_EQ(rendezvous_server_list(), List{"10.0.0.5"});
  set_forced_rendezvous_server("10.0.0.4");
  EXPECT_EQ(rendezvous_server_list(), List{"10.0.0.4"});
  EXPECT_EQ(rendezvous_server_address(), "10.0.0.4:21116");
  // With the forced server and the custom option cleared, the preset comes through and beats the
  // stored server.
  set_forced_rendezvous_server("");
  config2_set_option("custom-rendezvous-server", "");
  set_stored_server("10.0.0.3");
  EXPECT_EQ(rendezvous_server_address(), "10.0.0.6:21116");
  EXPECT_EQ(rendezvous_server_list(), List{"10.0.0.6"});
}

TEST_F(RendezvousServer, LatenciesChooseTheStoredServer) {
  // Touches the record before the counter exists, so that a store made on first access would not
  // be counted.
  config2_snapshot();
  StoreCounter stores(settings_file_path("2"));
  vyx_test::LogCapture cap;
  record_server_latency("10.0.0.1", 40);
  EXPECT_EQ(config2_snapshot().rendezvous_server, "10.0.0.1");
  // take() also restarts the count, so each later check sees only the stores since the previous
  // one.
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(cap.count("Update rendezvous_server in config to 10.0.0.1"), 1u);
  record_server_latency("10.0.0.2", 25);
  EXPECT_EQ(config2_snapshot().rendezvous_server, "10.0.0.2");
  EXPECT_EQ(load_config2().rendezvous_server, "10.0.0.2");
  EXPECT_EQ(stores.take(), 1);
  record_server_latency("10.0.0.2", -1);
  EXPECT_EQ(config2_snapshot().rendezvous_server, "10.0.0.1");
  EXPECT_EQ(stores.take(), 1);
  // A slower answer changes nothing.
  record_server_latency("10.0.0.3", 41);
  EXPECT_EQ(stores.take(), 0);
  EXPECT_EQ(config2_snapshot().rendezvous_server, "10.0.0.1");

  // After a reset the first positive value wins at once, unless already stored.
  reset_server_latencies();
  record_server_latency("10.0.0.3", 900);
  EXPECT_EQ(config2_snapshot().rendezvous_server, "10.0.0.3");
  EXPECT_EQ(stores.take(), 1);
  reset_server_latencies();
  // The winner is already the stored server, so nothing is written.
  record_server_latency("10.0.0.3", 500);
  EXPECT_EQ(stores.take(), 0);
}

TEST_F(RendezvousServer, FailedAnswersNeverWin) {
  set_stored_server("10.0.0.9");
  StoreCounter stores(settings_file_path("2"));
  record_server_latency("10.0.0.1", 0);
  record_server_latency("10.0.0.2", -1);
  // 5 would be the best value here, but an empty host name cannot win.
  record_server_latency("", 5);
  EXPECT_EQ(stores.take(), 0);
  EXPECT_EQ(config2_snapshot().rendezvous_server, "10.0.0.9");
}
