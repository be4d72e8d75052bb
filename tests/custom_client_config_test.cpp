// The custom client configuration: decoding, parsing and where each member
// lands. Each test runs in its own process, so the maps start empty.
#include <gtest/gtest.h>

#include <thread>

#include "common/custom_client_config.hpp"
#include "service_harness.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/option_maps.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_test/log_capture.hpp"

namespace corvane::common {
namespace {

using test::base64;
using vyx_common::OptionValues;

// Encodes the JSON first, because the function under test takes Base64 text.
void apply_json(std::string_view json) { apply_custom_client_config(base64(json)); }

// Covers the default, override, built-in and preset maps together, so a stray write to one of them
// makes a "nothing changed" check fail.
bool all_maps_empty() {
  return vyx_common::default_display_settings_map().empty() && vyx_common::default_local_settings_map().empty() &&
         vyx_common::default_settings_map().empty() && vyx_common::override_display_settings_map().empty() &&
         vyx_common::override_local_settings_map().empty() && vyx_common::override_settings_map().empty() &&
         vyx_common::builtin_settings_map().empty() && vyx_common::preset_string_settings_map().empty();
}

// One document exercises the routing rules together: known keys go to the map they belong to,
// unknown keys go to all four default targets, and values that are not strings are dropped.
TEST(CustomClientConfig, AppliesNameSectionsAndPresets) {
  apply_json(R"({"app-name":"Acme Remote",
    "default-settings":{"view-only":"Y","touch-mode":"Y","enable_keyboard":"N","allow-hostname-as-id":"Y",
                        "plain":"1","num":5,"theme":"dark","enable-keyboard":true},
    "override-settings":{"allow-hostname-as-id":"N","api-server":"http://127.0.0.1:1"},
    "password":"secret","salt":7})");
  EXPECT_EQ(vyx_common::app_name(), "Acme Remote");
  // "view-only" is known here and stored as "view_only", while "touch-mode" keeps its dashes. The
  // unknown "enable_keyboard" is stored under both spellings, and "plain" has no underscore, so it
  // appears once. The number in "num" and the boolean in "enable-keyboard" are ignored; the "N"
  // under the dashed spelling comes from "enable_keyboard".
  EXPECT_EQ(vyx_common::default_display_settings_map().copy(),
            (OptionValues{{"view_only", "Y"}, {"touch-mode", "Y"}, {"enable_keyboard", "N"},
                          {"enable-keyboard", "N"}, {"plain", "1"}}));
  // Only "theme" belongs to this map; the other entries are the unknown keys, which land
  // everywhere.
  EXPECT_EQ(vyx_common::default_local_settings_map().copy(),
            (OptionValues{{"theme", "dark"}, {"enable_keyboard", "N"}, {"enable-keyboard", "N"}, {"plain", "1"}}));
  EXPECT_EQ(vyx_common::default_settings_map().copy(),
            (OptionValues{{"enable_keyboard", "N"}, {"enable-keyboard", "N"}, {"plain", "1"}}));
  // Built-in keys land in the one built-in map in both modes; override wins.
  EXPECT_EQ(vyx_common::builtin_settings_map().copy(),
            (OptionValues{{"allow-hostname-as-id", "N"}, {"enable_keyboard", "N"}, {"enable-keyboard", "N"},
                          {"plain", "1"}}));
  // A known key reaches only its own map, so the display override map stays empty.
  EXPECT_EQ(vyx_common::override_settings_map().copy(), (OptionValues{{"api-server", "http://127.0.0.1:1"}}));
  EXPECT_TRUE(vyx_common::override_display_settings_map().empty());
  // "salt" is missing because its value is a number.
  EXPECT_EQ(vyx_common::preset_string_settings_map().copy(), (OptionValues{{"password", "secret"}}));
}

TEST(CustomClientConfig, UnderscoredDisplayKeyGoesEverywhereAndSortsAfterDashed) {
  // Members are visited in name order, not text order: '-' (0x2D) sorts before '_' (0x5F). So
  // "second" replaces "first" in the display map although it is written earlier in the document.
  apply_json(R"({"default-settings":{"view_only":"second","view-only":"first"}})");
  // "view-only" (found) is visited first; "view_only" (not found) then lands
  // under both forms in all four maps.
  EXPECT_EQ(vyx_common::default_display_settings_map().copy(),
            (OptionValues{{"view_only", "second"}, {"view-only", "second"}}));
  EXPECT_EQ(vyx_common::default_local_settings_map().copy(),
            (OptionValues{{"view_only", "second"}, {"view-only", "second"}}));
  EXPECT_EQ(vyx_common::builtin_settings_map().copy(),
            (OptionValues{{"view_only", "second"}, {"view-only", "second"}}));
}

TEST(CustomClientConfig, LaterRepeatedMemberCounts) {
  // The repeats stand at the top level and inside a section, since both must follow the same rule.
  apply_json(R"({"app-name":"First","app-name":"Second","default-settings":{"theme":"a","theme":"b"}})");
  EXPECT_EQ(vyx_common::app_name(), "Second");
  EXPECT_EQ(vyx_common::default_local_settings_map().get("theme"), "b");
}

TEST(CustomClientConfig, NameMustBeOnePathComponent) {
  // Covers path separators, the parent directory, an empty name and a value that is not a string.
  // The default name must survive each of them, so the cases can share one process.
  for (const char* bad : {R"({"app-name":"../etc"})", R"({"app-name":"a/b"})", R"({"app-name":".."})",
                          R"({"app-name":""})", R"({"app-name":5})"}) {
    apply_json(bad);
    EXPECT_EQ(vyx_common::app_name(), "Corvane") << bad;
  }
  EXPECT_TRUE(vyx_common::preset_string_settings_map().empty());
}

// The merge takes the display map first and holds every map until it ends:
// while another thread reads the display map, no other map changes either,
// although the members visited first (in name order) belong to them.
TEST(CustomClientConfig, MergeChangesNoMapBeforeItHoldsTheDisplayMap) {
  // "access-mode" and "allow-hostname-as-id" sort before "view-only". A merge that took each map
  // only when it needed it would already have changed other maps before it stopped at the display
  // map.
  const std::string doc = R"({"default-settings":{"access-mode":"full","allow-hostname-as-id":"Y",
                                                 "theme":"dark","view-only":"Y"}})";
  // Leaves out the display map, which the test itself is reading while this runs.
  auto others_changed = [] {
    return !vyx_common::default_local_settings_map().empty() || !vyx_common::default_settings_map().empty() ||
           !vyx_common::builtin_settings_map().empty();
  };
  // Declared outside the callback because the join has to wait until the read ends. Joining inside
  // would deadlock: the merge waits for the display map, which the callback still holds.
  std::thread merge;
  bool changed_meanwhile = false;
  vyx_common::default_display_settings_map().read([&](const OptionValues&) {
    merge = std::thread([&] { apply_json(doc); });
    // Returns early only if another map changes, so a passing run takes the full 500 ms.
    changed_meanwhile = test::wait_until(others_changed, test::milliseconds(500));
  });
  // The display map is free again, so the merge can finish, and the checks below show that it did
  // apply every member.
  merge.join();
  EXPECT_FALSE(changed_meanwhile);
  EXPECT_EQ(vyx_common::default_settings_map().get("access-mode"), "full");
  EXPECT_EQ(vyx_common::builtin_settings_map().get("allow-hostname-as-id"), "Y");
  EXPECT_EQ(vyx_common::default_local_settings_map().get("theme"), "dark");
  EXPECT_EQ(vyx_common::default_display_settings_map().get("view_only"), "Y");
}

TEST(CustomClientConfig, BadInputChangesNothing) {
  // Each case pairs an input with the log line it must cause, which tells whether it failed as
  // Base64 or later as JSON. A line break or a byte order mark in the Base64 text is a decoding
  // failure; text after the object, a trailing comma, invalid UTF-8 or a top level that is not an
  // object is a parsing failure.
  struct Case {
    std::string text;
    const char* line;
  } cases[] = {
      {"!!!!", "Failed to decode custom client config"},
      {base64(R"({"app-name":"X"})").substr(0, 8) + "\n" + base64(R"({"app-name":"X"})").substr(8),
       "Failed to decode custom client config"},
      {"\xEF\xBB\xBF" + base64(R"({"app-name":"X"})"), "Failed to decode custom client config"},
      {"eyJ", "Failed to decode custom client config"},   // not canonical length
      {"eR==", "Failed to decode custom client config"},  // non-zero trailing bits
      {"", "Failed to parse custom client config"},
      {base64(R"({"app-name":"X"} x)"), "Failed to parse custom client config"},
      {base64(R"(["app-name","X"])"), "Failed to parse custom client config"},
      {base64(R"("text")"), "Failed to parse custom client config"},
      {base64(R"({"app-name":"X",})"), "Failed to parse custom client config"},
      {base64("{\"app-name\":\"\xff\"}"), "Failed to parse custom client config"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of 1 cannot include lines from earlier ones.
    vyx_test::LogCapture cap;
    apply_custom_client_config(c.text);
    EXPECT_EQ(cap.count(c.line), 1u) << c.text;
    EXPECT_EQ(vyx_common::app_name(), "Corvane");
    EXPECT_TRUE(all_maps_empty());
  }
  // Sections of the wrong type change nothing either.
  apply_json(R"({"default-settings":"Y","override-settings":["a"]})");
  // Here the document itself is valid, so the sections are skipped without the whole configuration
  // being refused.
  EXPECT_TRUE(all_maps_empty());
}

}  // namespace
}  // namespace corvane::common

namespace corvane::common {
namespace {

// The file itself: "../Resources/custom_.txt" beside this test program's
// directory, with white space around the Base64 text.
TEST(CustomClientConfig, LoadsTheFileBesideTheExecutable) {
  namespace fs = std::filesystem;
  // The link gives the real path of the running program, whatever the working directory is.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path file = exe.parent_path() / ".." / "Resources" / "custom_.txt";
  // Runs before the file is written, to show that a missing file leaves the default name and empty
  // maps.
  load_custom_client_config();  // no file: nothing changes
  EXPECT_EQ(vyx_common::app_name(), "Corvane");
  EXPECT_TRUE(all_maps_empty());

  // The loader has to strip the white space around the text, since the decoder accepts no line
  // break within it.
  test::write_file(file, "\n  " + base64(R"({"app-name":"FromFile","override-settings":{"enable-abr":"N"}})") + " \r\n");
  load_custom_client_config();
  std::error_code ec;
  // Removed before the checks, because a leftover file would break the "no file" step of the next
  // run. The error code form does not throw if the removal fails.
  fs::remove(file, ec);
  EXPECT_EQ(vyx_common::app_name(), "FromFile");
  EXPECT_EQ(vyx_common::override_settings_map().get("enable-abr"), "N");
}

}  // namespace
}  // namespace corvane::common
