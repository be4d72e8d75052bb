// What the service leaves on disk: the modes of everything it creates, and
// settings files that are not regular files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "served_service.hpp"
#include "vyx_common/settings_file.hpp"

namespace corvane::test {
namespace {

// Every mode the service creates is its own choice, not the umask's: under
// umask 0 nothing it makes may be open to other users.
TEST(ServiceFiles, ModesDoNotDependOnTheUmask) {
  mode_t old = 0;
  Served s([&](ServiceInstall&) { old = ::umask(0); });
  ::umask(old);
  ASSERT_TRUE(s.serving()) << s.inst().log();
  RawSocket c = s.peer().connect();
  ASSERT_TRUE(send_frame(c, hand_over_json(1)));
  EXPECT_EQ(read_frame(c), kSyncAck);
  ASSERT_TRUE(wait_until([&] { return config2_file_seq(s.inst().config2_file()) == 1; }, milliseconds(5000)));

  std::vector<fs::path> made;
  for (const auto& e : fs::recursive_directory_iterator(s.inst().home() / "Library")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
    EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) << e.path();
    made.push_back(e.path());
  }
  for (const fs::path& want : {s.inst().config_file(), s.inst().config2_file(), s.inst().log_file()})
    EXPECT_NE(std::find(made.begin(), made.end(), want), made.end()) << want;
  EXPECT_EQ(file_mode(s.inst().socket_dir()), 0711u);
  EXPECT_EQ(file_mode(s.inst().socket_path()), 0666u);
  EXPECT_EQ(file_mode(s.inst().pid_path()), 0600u);
}

// Something at the Config2 path that is not a regular file of sane size
// gives the defaults, one load error line and a service that serves.
TEST(ServiceFiles, Config2ThatIsNoOrdinaryFileGivesDefaults) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"oversized file", [](const fs::path& p) {
         write_file(p, "[options]\nseq = '7'\n# " + std::string(vyx_common::kMaxSettingsFileBytes, 'x') + "\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s([&](ServiceInstall& inst) {
      fs::create_directories(inst.settings_dir());
      c.plant(inst.config2_file());
    });
    ASSERT_TRUE(s.serving()) << s.inst().log();
    auto records = s.read_records();
    ASSERT_TRUE(is_records_reply(records));
    EXPECT_EQ(reply_seq(*records), -1);
    EXPECT_TRUE(log_has_line(s.inst(), "Failed to load config '" + s.inst().config2_file().string() +
                                           "': Failed to load configuration file"))
        << s.inst().log();
  }
}

}  // namespace
}  // namespace corvane::test
