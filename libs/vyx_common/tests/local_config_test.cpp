/*
 * Checks how the "_local" settings file is read, rewritten and consulted for single options. The
 * tests put TOML text straight at its path, then go through load_local_config, which returns the
 * file as a record, or through local_option and local_set_option, which weigh the stored options
 * against the override and default maps. A StoreCounter on the same path tells whether a set wrote
 * the file. Its take starts a new count, so it is called right after the steps whose writes
 * matter.
 */
#include "vyx_common/local_config.hpp"

#include "records_fixture.hpp"
#include "store_counter.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/option_maps.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_test/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace vyx_common;
using vyx_test::StoreCounter;

class LocalConfig : public vyx_test::RecordsTest {};

namespace {
void write_local_file(const std::string& text) {
  auto path = settings_file_path("_local");
  // An ofstream does not create missing directories, so the parent has to exist before the file is
  // opened.
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the caller loads it.
  std::ofstream(path) << text;
}

std::string read_local_file() {
  std::ifstream in(settings_file_path("_local"));
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

// A missing file counts as an ordinary state, not a failure: the record is default-built and
// nothing is logged. An option found in no layer reads as empty text.
TEST_F(LocalConfig, NoFileGivesDefaultsSilently) {
  vyx_test::LogCapture cap;
  EXPECT_EQ(load_local_config(), UserLocalConfig{});
  default_local_settings_map().insert("theme", "dark");
  EXPECT_EQ(local_option("theme"), "dark");
  EXPECT_EQ(local_option("lang"), "");
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(LocalConfig, ReaderToleratesFieldByField) {
  struct Case {
    std::string text;
    UserLocalConfig want;
  };
  UserLocalConfig full;
  full.remote_id = "123";
  full.kb_layout_type = "ISO";
  full.size = {1, -2, 3, 4};
  full.fav = {"a", "b"};
  full.options = {{"lang", "fr"}};
  full.ui_flutter = {{"k", "v"}};
  const std::string rest = "remote_id = '123'\nkb_layout_type = 'ISO'\nfav = ['a', 'b']\n";
  // Starts from the fully filled record and resets just the fields whose input is bad, so a case
  // also proves that the neighbouring fields survive.
  auto with = [&](auto change) {
    UserLocalConfig c = full;
    change(c);
    return c;
  };
  // A list or table with one bad member is dropped whole: three numbers instead of four, or
  // 4294967296 (2^32, too large for 32 bits), empty size, and n = 5 among the options loses lang
  // as well. An unknown key changes nothing.
  Case cases[] = {
      {rest + "size = [1, -2, 3, 4]\nunknown = 5\n[options]\nlang = 'fr'\n[ui_flutter]\nk = 'v'\n", full},
      {rest + "size = [1, 2, 3]\n[options]\nlang = 'fr'\n[ui_flutter]\nk = 'v'\n", with([](auto& c) { c.size = {}; })},
      {rest + "size = [1, 2, 3, 4294967296]\n[options]\nlang = 'fr'\n[ui_flutter]\nk = 'v'\n",
       with([](auto& c) { c.size = {}; })},
      {rest + "size = [1, -2, 3, 4]\n[options]\nlang = 'fr'\nn = 5\n[ui_flutter]\nk = 'v'\n",
       with([](auto& c) { c.options = {}; })},
      {"remote_id = 5\nkb_layout_type = 'ISO'\nfav = ['a', 1]\nsize = [1, -2, 3, 4]\n[options]\nlang = 'fr'\n"
       "[ui_flutter]\nk = 'v'\n",
       with([](auto& c) {
         c.remote_id = "";
         c.fav = {};
       })},
  };
  for (const auto& c : cases) {
    write_local_file(c.text);
    EXPECT_EQ(load_local_config(), c.want) << c.text;
  }
  vyx_test::LogCapture cap;
  // A repeated key is invalid TOML, so here the whole file is refused, not one field. Both counts
  // below match the same single line.
  write_local_file("remote_id = 'a'\nremote_id = 'b'\n");
  EXPECT_EQ(load_local_config(), UserLocalConfig{});
  EXPECT_EQ(cap.count_prefix("Failed to load config '"), 1u);
  EXPECT_EQ(cap.count_prefix("Failed to load config '" + settings_file_path("_local").string() + "': Bad TOML data"), 1u);
}

TEST_F(LocalConfig, StoreRoundTripDropsUnknownKeys) {
  write_local_file("remote_id = '123'\nsize = [1, 2, 3, 4]\nstray = true\n[options]\ntheme = 'dark'\n");
  // Setting one option writes the whole record back, which is why the known fields survive and the
  // unknown key does not.
  local_set_option("lang", "fr");
  std::string text = read_local_file();
  EXPECT_EQ(text.find("stray"), std::string::npos) << text;
  UserLocalConfig want;
  want.remote_id = "123";
  want.size = {1, 2, 3, 4};
  want.options = {{"lang", "fr"}, {"theme", "dark"}};
  EXPECT_EQ(load_local_config(), want);
  EXPECT_LT(text.find("remote_id"), text.find("kb_layout_type"));
  // In TOML a plain key below a table header belongs to that table, so the plain fields have to
  // come before [options].
  EXPECT_LT(text.find("fav"), text.find("[options]"));
  EXPECT_LT(text.find("[options]"), text.find("[ui_flutter]"));
}

TEST_F(LocalConfig, LangDefaultIsStoredEmptyEveryTime) {
  default_local_settings_map().insert("lang", "de");
  StoreCounter stores(settings_file_path("_local"));
  // For lang the word "default" is turned into empty text and kept as an entry, which then hides
  // the "de" of the default map. The second identical set writes again, unlike an ordinary
  // repeated value.
  local_set_option("lang", "default");
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(local_option("lang"), "");
  EXPECT_EQ(load_local_config().options, (std::map<std::string, std::string>{{"lang", ""}}));
  local_set_option("lang", "default");
  EXPECT_EQ(stores.take(), 1);
}

TEST_F(LocalConfig, SetOptionRules) {
  override_local_settings_map().insert("theme", "light");
  default_local_settings_map().insert("peer-sorting", "name");
  write_local_file("[options]\ntheme = 'dark'\npeer-sorting = 'id'\n");
  StoreCounter stores(settings_file_path("_local"));
  EXPECT_EQ(local_option("theme"), "light");

  // Empty text for a key that is not stored: nothing written.
  local_set_option("keep-screen-on", "");
  EXPECT_EQ(stores.take(), 0);
  // Forced key: the stored value goes, the given one is never stored.
  local_set_option("theme", "blue");
  EXPECT_EQ(stores.take(), 1);
  local_set_option("theme", "blue");
  EXPECT_EQ(stores.take(), 0);
  EXPECT_FALSE(load_local_config().options.contains("theme"));
  // A value equal to the default removes the stored entry.
  EXPECT_EQ(local_option("peer-sorting"), "id");
  local_set_option("peer-sorting", "name");
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(local_option("peer-sorting"), "name");
  EXPECT_FALSE(load_local_config().options.contains("peer-sorting"));
  // Ordinary value, then the same value again, then removal.
  local_set_option("keep-screen-on", "Y");
  local_set_option("keep-screen-on", "Y");
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(local_option("keep-screen-on"), "Y");
  local_set_option("keep-screen-on", "");
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(local_option("keep-screen-on"), "");
}
