// The walk from "/" to the settings and log folders, against another local
// user who plants links and folders on the way to HOME.
#include "vyx_common/private_dirs.hpp"

#include "log/file_sink.hpp"
#include "vyx_common/settings_file.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/process_tools.hpp"
#include "vyx_test/test_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

using namespace vyx_common;
namespace fs = std::filesystem;
using corvane::test::fork_as_user;
using corvane::test::kNobody;

namespace {

struct Rec {
  std::string name = "default";
  static std::expected<Rec, std::string> read_toml(const toml::table& t) {
    Rec r;
    if (auto v = t["name"].value<std::string>()) r.name = *v;
    return r;
  }
  void write_toml(TomlTable& out) const { out.add("name", name); }
};

// Every entry below `root` (links not followed) with the text of each file.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out[it->path()] = fs::is_regular_file(it->symlink_status()) ? vyx_test::read_file(it->path()) : "";
  return out;
}

// Runs `body` as uid 65534 in a forked child; true when it returned 0.
bool as_nobody(const std::function<bool()>& body) {
  auto child = fork_as_user([&] { return body() ? 0 : 1; });
  return child.wait_for(std::chrono::milliseconds(10000)) == 0;
}

}  // namespace

// HOME and every folder on the way to it are walked from "/" with the rules
// of the folders below it: a home reached through another user's link or
// folder is neither read nor written, whoever owns the home itself; root's
// links are followed, their targets checked folder by folder.
TEST(PrivateDirs, HomeIsWalkedFromTheRoot) {
  vyx_test::TestHome home;
  const fs::path base = home.dir();
  const fs::path shared = base / "shared";  // as /tmp is: root's, sticky, open to all
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  UniqueFd shared_fd(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The other user's folder in it, and a root-only home inside that.
  ASSERT_TRUE(as_nobody([&] { return ::mkdirat(shared_fd.get(), "mine", 0755) == 0; }));
  const fs::path below = shared / "mine" / "home";
  fs::create_directory(below);
  ::chmod(below.c_str(), 0700);
  // A root-only folder the other user would have root use as its home.
  const fs::path vault = base / "vault";
  fs::create_directory(vault);
  ::chmod(vault.c_str(), 0700);
  ASSERT_TRUE(as_nobody([&] { return ::symlinkat(vault.c_str(), shared_fd.get(), "their-link") == 0; }));
  fs::create_symlink(below, base / "root-link");
  fs::create_symlink("shared/mine/home", base / "root-relative-link");
  fs::create_symlink(vault, base / "good-link");
  fs::create_symlink("./shared/../vault", base / "dotted-link");
  fs::create_symlink("loop-b", base / "loop-a");
  fs::create_symlink("loop-a", base / "loop-b");
  // chain-N: N links, the last to the vault (the kernel follows 40).
  for (int n = 1; n <= 41; ++n)
    fs::create_symlink(n == 1 ? fs::path(vault) : base / ("chain-" + std::to_string(n - 1)),
                       base / ("chain-" + std::to_string(n)));

  struct Case {
    const char* what;
    std::string home;
    int err;  // 0: accepted
  } cases[] = {
      {"another user's link to a root-owned folder", shared / "their-link", ELOOP},
      {"a root-owned folder below another user's", below, EPERM},
      {"root's link through another user's folder", base / "root-link", EPERM},
      {"root's relative link through another user's folder", base / "root-relative-link", EPERM},
      {"a loop of root's links", base / "loop-a", ELOOP},
      {"41 links of root's", base / "chain-41", ELOOP},
      {"a root-owned folder", vault, 0},
      {"root's link to a root-owned folder", base / "good-link", 0},
      {"root's link with dots", base / "dotted-link", 0},
      {"dots and separators in HOME", base.string() + "/./shared/..//vault/", 0},
      {"40 links of root's", base / "chain-40", 0},
  };
  const fs::path prefs = "Library/Preferences/com.tovarin.Corvane";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& h : {vault, below}) {
      fs::remove_all(h / "Library");
      fs::create_directories(h / prefs);
      std::ofstream(h / prefs / "Corvane2.toml") << "name = 'root-owned'\n";
    }
    home.set_env("HOME", c.home);
    errno = 0;
    UniqueFd fd = detail::open_private_dir(c.home, false);
    EXPECT_EQ(fd ? 0 : errno, c.err);
    const auto before = tree(base);
    vyx_test::LogCapture cap;
    const auto path = settings_file_path("2");
    const Rec loaded = load_settings_file<Rec>(path);
    store_settings_file("2", Rec{"stored"});
    auto sink = log::RotatingFileSink::start(log_dir() / "service", "svc", std::chrono::system_clock::now());
    if (c.err != 0) {
      EXPECT_EQ(loaded.name, "default");
      EXPECT_EQ(cap.count("Failed to load config '" + path.native() + "': Failed to load configuration file"), 1u);
      EXPECT_EQ(cap.count("Failed to store 2 config: Failed to create directory"), 1u);
      EXPECT_EQ(sink, nullptr);
      EXPECT_EQ(tree(base), before);
    } else {
      EXPECT_EQ(loaded.name, "root-owned");
      EXPECT_TRUE(cap.lines().empty());
      EXPECT_EQ(vyx_test::read_file(vault / prefs / "Corvane2.toml"), "name = 'stored'\n");
      EXPECT_NE(sink, nullptr);
    }
  }
}

// The places the service really uses: "/" itself, the real /root (root's
// home), and a TestHome folder under /tmp (root's sticky directory). A user
// of its own walks to its home through a folder it may only search.
TEST(PrivateDirs, SystemFoldersAreAccepted) {
  vyx_test::TestHome home;
  for (const char* dir : {"/", "/root", "/tmp", home.dir().c_str()}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(detail::open_private_dir(dir, false));
  }
  const fs::path search_only = fs::path(home.dir()) / "search-only";
  const fs::path own = search_only / "own";
  fs::create_directories(own);
  ::chmod(home.dir().c_str(), 0711);
  ::chmod(search_only.c_str(), 0711);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  home.set_env("HOME", own);
  EXPECT_TRUE(as_nobody([&] {
    UniqueFd made = detail::open_private_dir(own / "Library" / "Logs", true);
    struct stat st {};
    return made && ::fstat(made.get(), &st) == 0 && st.st_uid == kNobody && (st.st_mode & 07777) == 0700;
  }));
}
