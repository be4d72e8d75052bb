/*
 * Checks how the settings, log and socket paths are built from the home folder, the application
 * name and a suffix or postfix. The name and the platform hooks are process-wide state read anew
 * on each call, so a test changes one of them and asks for the same path again. TestHome supplies
 * the home folder and lets a test replace HOME and the user-database entry.
 */
#include "vyx_common/paths.hpp"

#include "vyx_test/test_home.hpp"

#include <gtest/gtest.h>

using namespace vyx_common;

TEST(Paths, SettingsDirectoryAndFileNames) {
  vyx_test::TestHome home;
  const std::string prefs = home.dir() + "/Library/Preferences/";
  EXPECT_EQ(settings_dir("x"), prefs + "com.tovarin.Corvane/x");
  struct Case {
    std::string app, suffix, path;
  } cases[] = {
      {"Corvane", "", "com.tovarin.Corvane/Corvane.toml"},
      {"Corvane", "2", "com.tovarin.Corvane/Corvane2.toml"},
      {"Corvane", "_local", "com.tovarin.Corvane/Corvane_local.toml"},
      {"Corvane", "_hwcodec", "com.tovarin.Corvane/Corvane_hwcodec.toml"},
      {"My App", "2", "com.tovarin.My-App/My App2.toml"},
      {"a.b", "2", "com.tovarin.a.b/a.b2.toml"},
  };
  // The folder replaces the space with a hyphen while the file name keeps it: "My App" with suffix
  // "2" gives the folder ending in "My-App" and the file "My App2.toml". Dots stay in both.
  for (const auto& c : cases) {
    ASSERT_TRUE(set_app_name(c.app));
    EXPECT_EQ(settings_file_path(c.suffix), prefs + c.path) << c.app << c.suffix;
  }
}

TEST(Paths, SettingsFileNameAppendsToPlainNamesOnly) {
  // The extension is appended, not swapped for what follows the last dot.
  EXPECT_EQ(settings_file_name("/d/x.y"), "/d/x.y.toml");
  EXPECT_EQ(settings_file_name("x"), "x.toml");
  // Paths without a file name, such as an empty one or one ending in "..", come back unchanged.
  EXPECT_EQ(settings_file_name(""), "");
  EXPECT_EQ(settings_file_name("/d/.."), "/d/..");
}

TEST(Paths, AppNameMustBeOneComponent) {
  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at "a" and be
  // a valid name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/x", std::string("a\0b", 3)}) {
    EXPECT_FALSE(set_app_name(bad)) << bad;
    // A refused name leaves the one in force untouched.
    EXPECT_EQ(app_name(), "Corvane");
  }
  EXPECT_TRUE(set_app_name("..x"));
  EXPECT_EQ(app_name(), "..x");
  EXPECT_EQ(org_id(), "com.tovarin");
}

TEST(Paths, HomeLookupOrder) {
  vyx_test::TestHome home;
  home.set_db_home("/db/home");
  home.set_env("HOME", "");
  // An empty HOME counts as missing, so the user database decides.
  EXPECT_EQ(settings_file_path("2"), "/db/home/Library/Preferences/com.tovarin.Corvane/Corvane2.toml");
  EXPECT_EQ(log_dir(), "/db/home/Library/Logs/Corvane");
  home.set_env("HOME", "/");
  // "/" is a real value and wins over the database, and joining doesn't double the slash.
  EXPECT_EQ(settings_file_path(""), "/Library/Preferences/com.tovarin.Corvane/Corvane.toml");
  EXPECT_EQ(log_dir(), "/Library/Logs/Corvane");
  home.set_env("HOME", "/Users/ann/");
  EXPECT_EQ(log_dir(), "/Users/ann/Library/Logs/Corvane");
  home.set_env("HOME", std::nullopt);
  home.set_db_home(std::nullopt);
  // With neither source the result is an empty path, not a relative one that would land in the
  // working directory.
  EXPECT_EQ(settings_file_path("2"), "");
  EXPECT_EQ(settings_dir("x"), "");
  EXPECT_EQ(log_dir(), "");
}

TEST(Paths, IpcDirectoriesAndSockets) {
  // "_service" must match exactly, while "_uinput_" is a prefix that also matches with nothing
  // after it. Everything else goes to the folder of the given uid.
  struct Case {
    std::string postfix, dir;
  } cases[] = {
      {"_service", "/tmp/Corvane-service"},  {"_uinput_1", "/tmp/Corvane-service"},
      {"_uinput_", "/tmp/Corvane-service"},  {"", "/tmp/Corvane-501"},
      {"_service2", "/tmp/Corvane-501"},     {"_servic", "/tmp/Corvane-501"},
      {"_service_x", "/tmp/Corvane-501"},    {"_uinputx", "/tmp/Corvane-501"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc_dir(501, c.postfix), c.dir) << c.postfix;
  // Uid 0 doesn't select the service folder; only the postfix does.
  EXPECT_EQ(ipc_dir(0, ""), "/tmp/Corvane-0");
  EXPECT_EQ(ipc_dir(0, "_service"), "/tmp/Corvane-service");

  vyx_common::platform::hooks().effective_uid = [] { return 501u; };
  EXPECT_EQ(ipc_socket_path("_service"), "/tmp/Corvane-service/ipc_service");
  EXPECT_EQ(ipc_socket_path("_uinput_1"), "/tmp/Corvane-service/ipc_uinput_1");
  EXPECT_EQ(ipc_socket_path(""), "/tmp/Corvane-501/ipc");
  EXPECT_EQ(ipc_socket_path("_service2"), "/tmp/Corvane-501/ipc_service2");

  vyx_test::TestHome home;
  // The new name must reach the socket, log and settings paths alike, with no path kept from
  // before.
  ASSERT_TRUE(set_app_name("Other"));
  EXPECT_EQ(ipc_socket_path("_service"), "/tmp/Other-service/ipc_service");
  EXPECT_EQ(log_dir(), home.dir() + "/Library/Logs/Other");
  EXPECT_EQ(settings_file_path(""), home.dir() + "/Library/Preferences/com.tovarin.Other/Other.toml");
}
