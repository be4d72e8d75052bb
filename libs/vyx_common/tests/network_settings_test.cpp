/*
 * Checks the accessors for serial, NAT type, proxy and unlock PIN. The setters store only real
 * changes, while a getter may answer from the override, default or built-in maps instead of the
 * record. The tests therefore compare three views: the getter, config2_snapshot for the record as
 * held, and load_config2 for what reached the file.
 */
#include "vyx_common/network_settings.hpp"

#include "store_counter.hpp"
#include "records_fixture.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/option_maps.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/paths.hpp"

#include <gtest/gtest.h>

using namespace vyx_common;
using vyx_test::StoreCounter;

class NetworkSettings : public vyx_test::RecordsTest {};

// The lower limit applies on reading only: 0 and -5 stay in the record and in the file as given,
// yet config2_serial answers 3 for them.
TEST_F(NetworkSettings, SerialBelowFourReadsAsThree) {
  for (auto [stored, read] : {std::pair{0, 3}, {3, 3}, {-5, 3}, {4, 4}, {100, 100}}) {
    config2_set_serial(stored);
    EXPECT_EQ(config2_serial(), read) << stored;
    EXPECT_EQ(config2_snapshot().serial, stored);
  }
  config2_set_serial(2);
  EXPECT_EQ(load_config2().serial, 2);
}

TEST_F(NetworkSettings, SettersStoreOnlyChanges) {
  // The record is touched once before counting starts, so that the counts cover the setters alone.
  config2_snapshot();
  StoreCounter stores(settings_file_path("2"));
  config2_set_nat_type(SYMMETRIC);
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(config2_nat_type(), SYMMETRIC);
  EXPECT_EQ(load_config2().nat_type, SYMMETRIC);
  config2_set_nat_type(SYMMETRIC);
  // A serial of 0 is what the fresh record already holds, so this set writes nothing either.
  config2_set_serial(0);
  EXPECT_EQ(stores.take(), 0);
  config2_set_serial(7);
  config2_set_serial(7);
  EXPECT_EQ(stores.take(), 1);
  config2_set_unlock_pin("1234");
  config2_set_unlock_pin("1234");
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(config2_unlock_pin(), "1234");
  config2_set_unlock_pin("");
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(config2_unlock_pin(), "");
}

TEST_F(NetworkSettings, ForcedProxyWinsAndCannotBeReplaced) {
  config2_set_socks(Socks5Server("10.0.0.1:1080", "u", "p"));
  override_settings_map().insert("proxy-url", "10.0.0.9:1080");
  // The forced proxy is taken as a unit: its missing user name and password read as empty and are
  // not filled in from the stored "u" and "p".
  EXPECT_EQ(config2_socks(), Socks5Server("10.0.0.9:1080", "", ""));
  StoreCounter stores(settings_file_path("2"));
  config2_set_socks(Socks5Server("10.0.0.2:1080", "", ""));
  config2_set_socks(std::nullopt);
  EXPECT_EQ(stores.take(), 0);
  EXPECT_EQ(config2_snapshot().socks, Socks5Server("10.0.0.1:1080", "u", "p"));
}

// Only proxy-url makes a map define a proxy. A forced user name alone is passed over, so the
// stored proxy answers first, and the default one once the stored one is cleared.
TEST_F(NetworkSettings, OverrideWithoutUrlDefinesNoProxy) {
  override_settings_map().insert("proxy-username", "x");
  default_settings_map().insert("proxy-url", "10.0.0.7:1080");
  config2_set_socks(Socks5Server("10.0.0.1:1080", "u", "p"));
  EXPECT_EQ(config2_socks(), Socks5Server("10.0.0.1:1080", "u", "p"));
  // Cleared stored proxy: the default map's proxy.
  StoreCounter stores(settings_file_path("2"));
  config2_set_socks(std::nullopt);
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(config2_socks(), Socks5Server("10.0.0.7:1080", "", ""));
  config2_set_socks(std::nullopt);
  EXPECT_EQ(stores.take(), 0);
}

TEST_F(NetworkSettings, ProxyEqualToDefaultsIsNotStored) {
  default_settings_map().insert("proxy-url", "10.0.0.7:1080");
  default_settings_map().insert("proxy-username", "du");
  default_settings_map().insert("proxy-password", "dp");
  config2_snapshot();
  StoreCounter stores(settings_file_path("2"));
  config2_set_socks(Socks5Server("10.0.0.7:1080", "du", "dp"));
  EXPECT_EQ(stores.take(), 0);
  EXPECT_FALSE(config2_snapshot().socks);
  // Each candidate differs from the defaults in a single part, which is enough for the whole proxy
  // to be stored.
  for (auto s : {Socks5Server("10.0.0.8:1080", "du", "dp"), Socks5Server("10.0.0.7:1080", "x", "dp"),
                 Socks5Server("10.0.0.7:1080", "du", "x")}) {
    config2_set_socks(std::nullopt);
    // Drops the count of the clearing, which has nothing to remove in the first round but does in
    // the later ones.
    stores.take();
    config2_set_socks(s);
    EXPECT_EQ(stores.take(), 1);
    EXPECT_EQ(config2_snapshot().socks, s);
    auto file = load_config2().socks;
    ASSERT_TRUE(file);
    EXPECT_EQ(file->proxy, s.proxy);
    EXPECT_EQ(file->username, s.username);
    // The file holds the password encrypted, so it is decrypted before the comparison, while
    // address and user name are compared as they stand.
    EXPECT_EQ(decrypt_stored_text(file->password).text, s.password);
  }
}

// A key absent from the default map is not equal to empty text. The proxy therefore differs from
// the defaults although its address matches, and is stored.
TEST_F(NetworkSettings, DefaultUrlAloneNeverMatchesEmptyCredentials) {
  default_settings_map().insert("proxy-url", "10.0.0.7:1080");
  EXPECT_TRUE(option_equals_default("proxy-url", "10.0.0.7:1080"));
  EXPECT_FALSE(option_equals_default("proxy-username", ""));
  config2_set_socks(Socks5Server("10.0.0.7:1080", "", ""));
  EXPECT_EQ(config2_snapshot().socks, Socks5Server("10.0.0.7:1080", "", ""));
}

TEST_F(NetworkSettings, SocksFromOptions) {
  // The presence of the proxy-url key decides: without it there is no proxy, while an empty
  // address still gives one.
  EXPECT_FALSE(socks_from_options({{"proxy-username", "u"}}));
  EXPECT_EQ(socks_from_options({{"proxy-url", ""}}), Socks5Server("", "", ""));
  EXPECT_EQ(socks_from_options({{"proxy-url", "h:1"}, {"proxy-username", "u"}, {"proxy-password", "p"}}),
            Socks5Server("h:1", "u", "p"));
}

TEST_F(NetworkSettings, UnlockPinSwitch) {
  // No key first; each later value replaces the one before.
  for (std::string value : {"", "N", "y", "Y"}) {
    // Puts the PIN back for each round without going through the setter, which ignores new values
    // while the switch is on.
    update_global_config2([](Config2& c) {
      c.unlock_pin = "1111";
      return true;
    });
    if (!value.empty()) builtin_settings_map().insert("disable-unlock-pin", value);
    // Only the exact text "Y" turns the switch on; a small "y" leaves the PIN in use. The stored
    // PIN is kept meanwhile and merely reads as empty.
    bool disabled = value == "Y";
    EXPECT_EQ(unlock_pin_disabled(), disabled);
    EXPECT_EQ(config2_unlock_pin(), disabled ? "" : "1111");
    config2_set_unlock_pin("2222");
    EXPECT_EQ(config2_snapshot().unlock_pin, disabled ? "1111" : "2222") << value;
  }
}
