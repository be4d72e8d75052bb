/*
 * Checks which layer answers an option lookup and which values get stored. The override map comes
 * first, then the stored options, then the default map, and a value that is forced or equal to its
 * default is not kept. The RecordsTest cases go through the config2 functions and a settings file;
 * the last test calls the shared helpers on maps of its own. The store count is a running total,
 * so each expected number builds on the one before.
 */
#include "vyx_common/option_layers.hpp"

#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "vyx_common/config2.hpp"

using namespace vyx_common;
using vyx_test::RecordsTest;

TEST_F(RecordsTest, OptionLookupThroughLayers) {
  override_settings_map().insert("allow-websocket", "N");
  override_settings_map().insert("forced-empty", "");
  default_settings_map().insert("approve-mode", "password");
  default_settings_map().insert("forced-empty", "d");
  write_file("2", "[options]\nallow-websocket = 'Y'\nforced-empty = 's'\nstored = 'v'\nApprove-Mode = 'x'\n");

  EXPECT_EQ(config2_option("allow-websocket"), "N");
  // An empty forced value is still an answer: it hides both the stored 's' and the default 'd'.
  EXPECT_EQ(config2_option("forced-empty"), "");
  EXPECT_EQ(config2_option("stored"), "v");
  EXPECT_EQ(config2_option("approve-mode"), "password");
  EXPECT_EQ(config2_option("approve_mode"), "");
  EXPECT_EQ(config2_option("missing"), "");
  // The merged view is the union of the three layers, with the winning value for each key. Keys
  // differing in case stay apart, so Approve-Mode stands beside approve-mode.
  EXPECT_EQ(config2_options(), (OptionValues{{"allow-websocket", "N"},
                                             {"forced-empty", ""},
                                             {"stored", "v"},
                                             {"approve-mode", "password"},
                                             {"Approve-Mode", "x"}}));
}

TEST_F(RecordsTest, SingleSetFollowsTheStoringRule) {
  override_settings_map().insert("allow-websocket", "N");
  default_settings_map().insert("approve-mode", "password");
  write_file("2", "[options]\nallow-websocket = 'Y'\n");
  const auto stores = [] { return config2_store_count(); };

  config2_set_option("allow-websocket", "Y");  // forced: the stored entry goes
  EXPECT_EQ(stores(), 1u);
  EXPECT_FALSE(config2_snapshot().options.contains("allow-websocket"));
  // The entry is already gone and the forced key takes no new one, so the count stays at 1.
  config2_set_option("allow-websocket", "Y");
  EXPECT_EQ(stores(), 1u);

  config2_set_option("approve-mode", "password");  // equal to its default, nothing stored
  EXPECT_EQ(stores(), 1u);
  config2_set_option("approve-mode", "click");
  EXPECT_EQ(stores(), 2u);
  EXPECT_EQ(config2_option("approve-mode"), "click");
  config2_set_option("approve-mode", "click");
  EXPECT_EQ(stores(), 2u);
  config2_set_option("approve-mode", "password");  // removes the stored value
  EXPECT_EQ(stores(), 3u);
  EXPECT_FALSE(config2_snapshot().options.contains("approve-mode"));

  config2_set_option("k", "");  // not stored: nothing written
  EXPECT_EQ(stores(), 3u);
  config2_set_option("k", "v");
  config2_set_option("k", "");
  // Adding k and removing it are one store each: 3 + 2 = 5.
  EXPECT_EQ(stores(), 5u);
  EXPECT_TRUE(config2_snapshot().options.empty());
}

TEST_F(RecordsTest, WholeMapSet) {
  override_settings_map().insert("forced", "1");
  default_settings_map().insert("approve-mode", "password");
  // The forced key and the value equal to its default are filtered out, but an empty value is kept
  // here, whereas config2_set_option removes the entry when given empty text.
  config2_set_options({{"forced", "2"}, {"approve-mode", "password"}, {"empty", ""}, {"a", "b"}});
  EXPECT_EQ(config2_store_count(), 1u);
  EXPECT_EQ(config2_snapshot().options, (OptionValues{{"empty", ""}, {"a", "b"}}));
  default_settings_map().insert("empty", "dflt");
  EXPECT_EQ(config2_option("empty"), "");  // the stored empty value hides the default
  // The same entries in another order make no change, so nothing is written. The empty value still
  // passes the filter, as it differs from the new default "dflt".
  config2_set_options({{"a", "b"}, {"empty", ""}});
  EXPECT_EQ(config2_store_count(), 1u);
  config2_set_options({});
  EXPECT_EQ(config2_store_count(), 2u);
}

TEST(OptionLayers, SharedHelpers) {
  OptionMap forced, dflt;
  forced.insert("f", "x");
  dflt.insert("d", "1");
  OptionValues stored{{"s", "2"}, {"d", "3"}};
  EXPECT_EQ(lookup_option_in_layers(forced, stored, dflt, "f"), "x");
  EXPECT_EQ(lookup_option_in_layers(forced, stored, dflt, "d"), "3");
  EXPECT_EQ(lookup_option_in_layers(forced, {}, dflt, "d"), "1");
  // A key found in no layer gives nullopt, which keeps it distinct from an option set to empty
  // text.
  EXPECT_EQ(lookup_option_in_layers(forced, stored, dflt, "none"), std::nullopt);
  EXPECT_FALSE(option_should_be_stored(forced, "f", dflt, "y"));
  EXPECT_FALSE(option_should_be_stored(forced, "d", dflt, "1"));
  EXPECT_TRUE(option_should_be_stored(forced, "d", dflt, "2"));
  // Empty text is compared like any other value, and it differs from the default "1".
  EXPECT_TRUE(option_should_be_stored(forced, "d", dflt, ""));
  // The helper changes the map it is given and returns the removed value, so the second call finds
  // nothing.
  EXPECT_EQ(remove_option_entry(stored, "s"), "2");
  EXPECT_EQ(remove_option_entry(stored, "s"), std::nullopt);
}
