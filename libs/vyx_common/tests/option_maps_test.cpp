/*
 * Checks the option maps shared by the whole process and the tables of known keys. The maps keep
 * what a test inserts, so StartEmptyAndAreDistinct has to run before KeysCompareAsExactBytes in
 * one process, as it does in the order written here. The key tables are constant and depend on no
 * order.
 */
#include "vyx_common/option_maps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>

using namespace vyx_common;

namespace {
OptionMap* all_maps[] = {&override_settings_map(),         &default_settings_map(),
                         &override_local_settings_map(),   &default_local_settings_map(),
                         &override_display_settings_map(), &default_display_settings_map(),
                         &builtin_settings_map(),          &preset_string_settings_map()};

template <size_t N>
bool has(const std::array<std::string_view, N>& t, std::string_view k) {
  return std::find(t.begin(), t.end(), k) != t.end();
}
}  // namespace

TEST(OptionMaps, StartEmptyAndAreDistinct) {
  // A set of addresses drops repeats, so a size of 8 proves that no two accessors return the same
  // map.
  std::set<OptionMap*> distinct(std::begin(all_maps), std::end(all_maps));
  EXPECT_EQ(distinct.size(), 8u);
  for (auto* m : all_maps) {
    EXPECT_TRUE(m->empty());
    EXPECT_FALSE(m->get("allow-websocket"));
  }
  override_settings_map().insert("allow-websocket", "Y");
  EXPECT_FALSE(default_settings_map().contains("allow-websocket"));
  EXPECT_EQ(override_settings_map().get("allow-websocket"), "Y");
}

TEST(OptionMaps, KeysCompareAsExactBytes) {
  auto& m = builtin_settings_map();
  m.insert("allow-hostname-as-id", "Y");
  m.insert("view_only", "N");
  // Underscore against hyphen, letter case and a leading blank each make a different key; nothing
  // is normalised on lookup.
  for (const char* miss : {"allow_hostname_as_id", "Allow-Hostname-As-Id", " allow-hostname-as-id", "view-only"})
    EXPECT_FALSE(m.get(miss)) << miss;
  m.insert("view_only", "Y");  // replaces
  EXPECT_EQ(m.copy(), (OptionValues{{"allow-hostname-as-id", "Y"}, {"view_only", "Y"}}));
}

TEST(OptionMaps, KeyTables) {
  // Sizes together with keys at fixed positions reveal an entry that was added, lost or moved.
  EXPECT_EQ(display_setting_keys.size(), 29u);
  EXPECT_EQ(local_setting_keys.size(), 39u);
  EXPECT_EQ(setting_keys.size(), 57u);
  EXPECT_EQ(builtin_setting_keys.size(), 34u);
  EXPECT_EQ(display_setting_keys.front(), "view_only");
  EXPECT_EQ(display_setting_keys.back(), "trackpad-speed");
  EXPECT_EQ(local_setting_keys.front(), "theme");
  EXPECT_EQ(local_setting_keys[37], "enable-flutter-http-on-core");
  EXPECT_EQ(local_setting_keys.back(), "allow-ask-for-note");
  EXPECT_EQ(setting_keys.front(), "access-mode");
  EXPECT_EQ(setting_keys[54], "allow-insecure-tls-fallback");
  EXPECT_EQ(setting_keys.back(), "allow-auto-update");
  EXPECT_EQ(builtin_setting_keys.front(), "display-name");
  EXPECT_EQ(builtin_setting_keys.back(), "allow-command-line-settings-when-settings-disabled");
  EXPECT_TRUE(has(display_setting_keys, "touch-mode"));
  EXPECT_TRUE(has(local_setting_keys, "touch-mode"));
  // No key stands twice in one table, and touch-mode is the only one shared.
  std::multiset<std::string_view> all;
  using Keys = std::span<const std::string_view>;
  // The tables are arrays of different lengths and so of different types; spans give them one type
  // to loop over.
  for (Keys t : {Keys(display_setting_keys), Keys(local_setting_keys), Keys(setting_keys), Keys(builtin_setting_keys)})
    all.insert(t.begin(), t.end());
  // The multiset keeps repeats, 29 + 39 + 57 + 34 = 159 entries, so a count of 1 rules out a
  // second copy in the same table as well as in another.
  for (auto k : all) EXPECT_EQ(all.count(k), k == "touch-mode" ? 2u : 1u) << k;
}
