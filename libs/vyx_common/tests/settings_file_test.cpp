/*
 * Exercises loading and storing of TOML settings files on real directories under a test home. The
 * tests plant files, links or directories, run load_settings_file or store_settings_file with the
 * small record Rec, and compare the result and the captured log lines. A load that fails still
 * returns a record, the defaults, so a refused file is told from a read one by a name that differs
 * from the default and by the exact log text. Log capture mostly starts after the planting, so
 * that the lines counted come from the calls under test.
 */
#include "vyx_common/settings_file.hpp"

#include "settings_file/toml_nesting.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/process_tools.hpp"
#include "vyx_test/test_home.hpp"

#include "vyx_common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

using namespace vyx_common;
namespace fs = std::filesystem;

namespace {

// A small record with a string, a number, a list and a map, so that the generic load and store
// meet several kinds of value. The default name differs from those in the planted files, so a load
// that fell back can be told from one that read the file.
struct Rec {
  std::string name = "default";
  int64_t n = 7;
  std::vector<std::string> list;
  std::map<std::string, bool> flags;

  // A key that is missing or cannot be converted leaves the default in place, and such list items
  // or flags are dropped. Only a "reject" key makes the reader itself fail, which lets a test
  // reach the path where the TOML parses but the reader refuses it.
  static std::expected<Rec, std::string> read_toml(const toml::table& t) {
    Rec r;
    if (t.contains("reject")) return std::unexpected(std::string("rejected"));
    if (auto v = t["name"].value<std::string>()) r.name = *v;
    if (auto v = t["n"].value<int64_t>()) r.n = *v;
    if (auto* a = t["list"].as_array())
      for (auto& e : *a)
        if (auto s = e.value<std::string>()) r.list.push_back(*s);
    if (auto* f = t["flags"].as_table())
      for (auto& [k, v] : *f)
        if (auto b = v.value<bool>()) r.flags[std::string(k.str())] = *b;
    return r;
  }
  // flags is added before n and list. In TOML a key written below a [flags] header belongs to that
  // table, so the round-trip test also shows that the later keys stay at the top level.
  void write_toml(TomlTable& out) const {
    TomlTable f;
    for (auto& [k, v] : flags) f.add(k, v);
    out.add("name", name).add("flags", f).add("n", n).add("list", TomlValue::array_of(list));
  }
  bool operator==(const Rec&) const = default;
};

Rec named(std::string name) {
  Rec r;
  r.name = std::move(name);
  return r;
}

// Makes missing parent directories first and replaces existing content. The stream is a temporary,
// so it is flushed and closed before the function returns, and the next load sees the bytes.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

using vyx_test::dir_names;
using vyx_test::read_file;

}  // namespace

TEST(SettingsFile, LoadFallsBackToDefaults) {
  vyx_test::TestHome home;
  auto path = settings_file_path("2");
  struct Case {
    const char* what;
    std::string bytes;
    std::string line;  // empty: no log line
  } cases[] = {
      {"empty", "", ""},
      {"not utf-8", "name = 'caf\xE9'\n", "Failed to read configuration file"},
      {"not toml", "name = = 1\n", "Bad TOML data"},
      {"reader refuses", "reject = 1\n", "Bad TOML data"},
  };
  // Each bad text must give the plain defaults and exactly one log line naming the path; an empty
  // file is a valid TOML document and stays silent.
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    vyx_test::LogCapture cap;
    EXPECT_EQ(load_settings_file<Rec>(path), Rec{}) << c.what;
    if (c.line.empty()) {
      EXPECT_TRUE(cap.lines().empty()) << c.what;
    } else {
      EXPECT_EQ(cap.count("Failed to load config '" + path.native() + "': " + c.line), 1u) << c.what;
      EXPECT_EQ(cap.lines().size(), 1u) << c.what;
      EXPECT_EQ(cap.lines()[0].target, "vyx_common::config");
    }
  }
  vyx_test::LogCapture cap;
  // A file that does not exist yet is no error, so nothing is logged.
  EXPECT_EQ(load_settings_file<Rec>(home.dir() + "/missing.toml"), Rec{});
  EXPECT_TRUE(cap.lines().empty());
}

// Anything but a regular file of sane size fails the open, and fails it at
// once: a FIFO nobody writes to must not hold the load.
TEST(SettingsFile, OnlyRegularFilesOfBoundedSizeAreRead) {
  vyx_test::TestHome home;
  auto path = settings_file_path("2");
  fs::create_directories(path.parent_path());
  const std::string loaded = "name = 'loaded'\n";
  struct Case {
    const char* what;
    // An ASSERT inside a lambda leaves only the lambda, so the checks after plant() run even when
    // the planting failed.
    std::function<void()> plant;
    // Going below a regular file as if it were a directory is an error of its own; unlike a
    // missing file, it must be logged.
    const char* below = nullptr;  // loads this name under the path instead
  } cases[] = {
      {"a component is a regular file", [&] { write_file(path, loaded); }, "sub.toml"},
      {"directory", [&] { fs::create_directory(path); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"symbolic link", [&] {
         write_file(home.dir() + "/elsewhere.toml", loaded);
         fs::create_symlink(home.dir() + "/elsewhere.toml", path);
       }},
      {"larger than the limit", [&] {
         // The text is valid TOML and begins with a readable name, so only its size can be the
         // reason for the defaults.
         write_file(path, loaded + "# " + std::string(kMaxSettingsFileBytes, 'x') + "\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    c.plant();
    fs::path at = c.below ? path / c.below : path;
    vyx_test::LogCapture cap;
    EXPECT_EQ(load_settings_file<Rec>(at), Rec{});
    EXPECT_EQ(cap.count("Failed to load config '" + at.native() + "': Failed to load configuration file"), 1u);
    EXPECT_EQ(cap.lines().size(), 1u);
  }
  // Just below the limit is an ordinary file.
  fs::remove_all(path);
  // The 3 stands for "# " and the newline, so loaded and comment together take exactly
  // kMaxSettingsFileBytes, a size that is still read.
  std::string comment = "# " + std::string(kMaxSettingsFileBytes - loaded.size() - 3, 'x') + "\n";
  write_file(path, loaded + comment);
  ASSERT_EQ(fs::file_size(path), kMaxSettingsFileBytes);
  EXPECT_EQ(load_settings_file<Rec>(path).name, "loaded");
}

TEST(SettingsFile, ByteOrderMarkIsSkipped) {
  vyx_test::TestHome home;
  auto path = settings_file_path("");
  const std::string body = "name = 'x'\nn = 3\n";
  write_file(path, body);
  auto plain = load_settings_file<Rec>(path);
  // The three bytes are the UTF-8 byte order mark. The result is compared with a load of the same
  // body without it, and nothing may be logged.
  write_file(path, "\xEF\xBB\xBF" + body);
  vyx_test::LogCapture cap;
  auto with_bom = load_settings_file<Rec>(path);
  EXPECT_EQ(plain.name, "x");
  EXPECT_EQ(with_bom, plain);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(SettingsFile, StoreIsAtomicOwnerOnlyAndRoundTrips) {
  vyx_test::TestHome home;
  // With no umask in force, the modes checked below come from the store itself; a wider mode asked
  // for at creation would show.
  umask(0);
  Rec r{"it's \"odd\"\n", -1, {"a", "b'c"}, {{"k k", true}}};
  vyx_test::LogCapture cap;
  store_settings_file("2", r);
  auto path = settings_file_path("2");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_names(path.parent_path()), std::vector<std::string>{"Corvane2.toml"});
  EXPECT_EQ(load_settings_file<Rec>(path), r);
  EXPECT_EQ(read_file(path), *render_toml([&] {
    TomlTable t;
    r.write_toml(t);
    return t;
  }()));
  // A second store replaces the first.
  r.n = 9;
  store_settings_file("2", r);
  EXPECT_EQ(load_settings_file<Rec>(path).n, 9);
  EXPECT_TRUE(cap.lines().empty());
  // The directories made on the way are the owner's alone too.
  for (fs::path d = path.parent_path(); d != home.dir(); d = d.parent_path()) {
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  // The temporary file has its mode from the moment it exists.
  fs::path tmp;
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int fd = detail::create_temp_file(dir.get(), path, tmp);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  close(fd);
  fs::remove(tmp);
  umask(022);
}

TEST(SettingsFile, TakenTemporaryNamesAreSkippedAndNeverFollowed) {
  vyx_test::TestHome home;
  auto& h = platform::hooks();
  int64_t ns = 1'700'000'000'000'000'000;
  // Each read of the clock moves it on by a nanosecond, so a new attempt gets a new name: those
  // ending in 000 and 001 are taken and 002 is free. The hook holds ns by reference, so ns must
  // outlive each use of it.
  h.system_now = [&ns] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns++)); };
  h.pid = [] { return int64_t{4242}; };
  h.thread_number = [] { return uint64_t{3}; };
  auto dir = settings_dir("");
  fs::create_directories(dir);
  auto first = dir / "Corvane2.4242_ThreadId(3)_1700000000000000000";
  auto second = dir / "Corvane2.4242_ThreadId(3)_1700000000000000001";
  write_file(first, "keep me");
  auto victim = home.dir() + "/victim";
  write_file(victim, "untouched");
  fs::create_symlink(victim, second);  // planted at the next name
  vyx_test::LogCapture cap;
  store_settings_file("2", Rec{});
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(read_file(first), "keep me");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(load_settings_file<Rec>(settings_file_path("2")), Rec{});
  EXPECT_FALSE(fs::exists(dir / "Corvane2.4242_ThreadId(3)_1700000000000000003"));

  // Before the epoch the attempt number stands in for the time.
  ns = -5;
  // This clock stands still at 5 nanoseconds before the epoch, so the time cannot make a name new.
  // With "_1" taken, the store succeeds only if another attempt number gives another name.
  h.system_now = [&ns] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns)); };
  write_file(dir / "Corvane2.4242_ThreadId(3)_1", "");
  store_settings_file("2", named("pre-epoch"));
  EXPECT_EQ(load_settings_file<Rec>(settings_file_path("2")).name, "pre-epoch");
  EXPECT_TRUE(cap.lines().empty());
}

TEST(SettingsFile, StoreFailuresAreLogged) {
  vyx_test::TestHome home;
  vyx_test::LogCapture cap;

  // Without HOME no settings directory can be formed, so both stores fail. The second message has
  // two spaces in a row because the suffix printed between them is empty.
  home.set_env("HOME", std::nullopt);
  store_settings_file("2", Rec{});
  store_settings_file("", Rec{});
  EXPECT_EQ(cap.count("Failed to store 2 config: Bad configuration directory: \"\" is a root or prefix"), 1u);
  EXPECT_EQ(cap.count("Failed to store  config: Bad configuration directory: \"\" is a root or prefix"), 1u);
  EXPECT_EQ(load_settings_file<Rec>(settings_file_path("2")), Rec{});

  write_file(home.dir() + "/file", "");
  home.set_env("HOME", home.dir() + "/file");
  store_settings_file("2", Rec{});
  EXPECT_EQ(cap.count("Failed to store 2 config: Failed to create directory"), 1u);

  home.set_env("HOME", home.dir());
  store_settings_file("_local", named("\xFF"));
  EXPECT_EQ(cap.count("Failed to store _local config: Failed to serialize configuration data into TOML"), 1u);

  fs::create_directories(settings_file_path("_hwcodec") / "occupied");  // rename onto a full directory
  store_settings_file("_hwcodec", Rec{});
  EXPECT_EQ(cap.count("Failed to store _hwcodec config: Failed to write configuration file"), 1u);

  // The final name takes 230 + 6 = 236 bytes with "2.toml", within the usual limit of 255. The
  // temporary name puts process, thread and time in place of "toml", which adds at least 35 bytes
  // to the 230: 265 is too long, so the open fails.
  ASSERT_TRUE(set_app_name(std::string(230, 'x')));  // fits as a file name, not with the temporary part
  store_settings_file("2", Rec{});
  EXPECT_EQ(cap.count("Failed to store 2 config: Failed to open configuration file"), 1u);
  // Six failed stores give six lines, so the load without HOME above logged nothing.
  EXPECT_EQ(cap.lines().size(), 6u);
  for (auto& l : cap.lines()) EXPECT_EQ(l.target, "vyx_common::config");
}

// What is stored must load at the next start: a text the load would refuse
// for its size is not written, and the file before it stays.
TEST(SettingsFile, StoreWritesNothingTheLoadWouldRefuse) {
  vyx_test::TestHome home;
  auto path = settings_file_path("2");
  store_settings_file("2", named("before"));
  // The size of the record's text with an empty name. Each plain x adds one byte, so a name of
  // kMaxSettingsFileBytes - base characters fills the limit exactly, and one more gives
  // kMaxSettingsFileBytes + 1.
  const size_t base = render_toml([] {
    TomlTable t;
    named("").write_toml(t);
    return t;
  }())->size();
  vyx_test::LogCapture cap;
  store_settings_file("2", named(std::string(kMaxSettingsFileBytes - base + 1, 'x')));
  EXPECT_EQ(cap.count("Failed to store 2 config: its text takes " + std::to_string(kMaxSettingsFileBytes + 1) +
                      " bytes, more than the " + std::to_string(kMaxSettingsFileBytes) + " a load reads"),
            1u);
  EXPECT_EQ(load_settings_file<Rec>(path).name, "before");

  Rec largest = named(std::string(kMaxSettingsFileBytes - base, 'x'));
  store_settings_file("2", largest);
  EXPECT_EQ(fs::file_size(path), kMaxSettingsFileBytes);
  EXPECT_EQ(load_settings_file<Rec>(path), largest);
  EXPECT_EQ(cap.lines().size(), 1u);
}

// toml++ recurses over nested tables (and bounds only arrays and inline
// tables, at 256): a deep key path in a small file must not take the
// process down, whatever form the nesting takes.
TEST(SettingsFile, DeepNestingIsBadTomlAndShallowTextsAreRead) {
  vyx_test::TestHome home;
  auto path = settings_file_path("2");
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string deep = "a" + repeat(".a", 74999);
  // Levels add up across the forms: a header of 16 segments and a key of 11 make 27, ten inline
  // tables with three-part keys make 30, and 15 arrays each around an inline table make 30 too.
  struct Case {
    const char* what;
    std::string text;
  } refused[] = {
      {"dotted key of 75000 segments", deep + " = 1\n"},
      {"table header of 75000 segments", "[" + deep + "]\nx = 1\n"},
      {"array-of-tables header", "[[" + deep + "]]\n"},
      {"dotted key below a deep header", "[" + repeat("a.", 15) + "a]\n" + repeat("b.", 10) + "b = 1\n"},
      {"inline tables 200 deep", "x = " + repeat("{a = ", 200) + "1" + repeat("}", 200) + "\n"},
      {"arrays 200 deep", "x = " + repeat("[", 200) + repeat("]", 200) + "\n"},
      {"inline tables of dotted keys", "x = " + repeat("{a.a.a = ", 10) + "1" + repeat("}", 10) + "\n"},
      {"arrays of inline tables", "x = " + repeat("[{a = ", 15) + "1" + repeat("}]", 15) + "\n"},
      {"one level beyond the limit", repeat("a.", kMaxTomlNesting) + "a = 1\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // The good name stands first, so a load that kept what it had parsed before the deep part
    // would return "loaded" instead of the defaults.
    write_file(path, "name = 'loaded'\n" + c.text);
    vyx_test::LogCapture cap;
    EXPECT_EQ(load_settings_file<Rec>(path), Rec{});
    EXPECT_EQ(cap.count("Failed to load config '" + path.native() + "': Bad TOML data"), 1u);
  }

  // Dots, brackets and braces inside strings and comments are no nesting.
  const std::string dots = repeat("a.[{", 50000);
  // A header of kMaxTomlNesting - 1 segments plus the key b below it reaches the limit exactly.
  // The string cases put an escaped quote, an escaped backslash and extra quotes beside the
  // delimiters, so a scan that misjudges where a string ends would count the brackets in it. The
  // 5000 tables lie side by side, and their levels must not add up.
  Case read[] = {
      {"key at the limit", repeat("a.", kMaxTomlNesting - 1) + "a = 1\n"},
      {"header at the limit", "[" + repeat("a.", kMaxTomlNesting - 2) + "a]\nb = 1\n"},
      {"quoted key full of dots", "'" + dots + "' = 1\n\"b" + dots + "\" = 2\n"},
      {"quoted header key", "[\"" + dots + "\"]\nb = 1\n"},
      {"long strings", "x = '" + dots + "'\ny = \"\\\"" + dots + "\\\\\"\nz = ['" + dots + "']\n"},
      {"multi-line strings", "x = \"\"\"\n\"" + dots + "\"\"\"\"\ny = '''\n" + dots + "\n'' '''''\n"},
      {"comments", "# " + dots + "\nx = [ # " + dots + "\n  1, # ]]]\n]\n"},
      {"floats and times", "x = [1.5, 2.5e3, 1979-05-27T07:32:00.999Z]\n"},
      {"many shallow tables", repeat("[[t.u]]\nv = {w = [[1, 2], [3]]}\n", 5000)},
  };
  for (const auto& c : read) {
    SCOPED_TRACE(c.what);
    write_file(path, "name = 'loaded'\n" + c.text);
    vyx_test::LogCapture cap;
    EXPECT_EQ(load_settings_file<Rec>(path).name, "loaded");
    EXPECT_TRUE(cap.lines().empty());
  }
}

// Root keeps its settings in a home another user may control: a directory
// on the way that another user owns or may write, or a link another user
// planted, is refused, on load and on store (through descriptors, never by
// a second look at the path). Links of root's own are followed.
TEST(SettingsFile, DirectoriesAnotherUserControlsAreNeitherReadNorWritten) {
  // Giving files to another user takes root's rights, so the cases work only when the test runs as
  // root.
  constexpr uid_t kNobody = 65534;
  ::umask(022);
  vyx_test::TestHome home;
  const fs::path h = home.dir();
  // Root's alone, outside the home: what planted links point at.
  const fs::path vault = h.string() + "-vault";
  fs::create_directory(vault);
  ::chmod(vault.c_str(), 0700);
  const fs::path library = h / "Library";
  const fs::path prefs = settings_file_path("2").parent_path();
  auto plant_link = [](const fs::path& target, const fs::path& at, uid_t owner) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
    // lchown changes the link itself; chown would follow it and give away the vault instead.
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool refused;
  } cases[] = {
      {"home of another user", [&] { ASSERT_EQ(::chown(h.c_str(), kNobody, kNobody), 0); }, true},
      {"another user's link at the preferences folder", [&] { plant_link(vault, prefs, kNobody); }, true},
      {"another user's link at Library", [&] { plant_link(vault, library, kNobody); }, true},
      {"another user's directory on the way", [&] {
         fs::create_directories(library);
         ASSERT_EQ(::chown(library.c_str(), kNobody, kNobody), 0);
       }, true},
      {"group-writable directory", [&] {
         fs::create_directories(prefs);
         ::chmod(prefs.c_str(), 0770);
       }, true},
      {"world-writable home", [&] { ::chmod(h.c_str(), 0777); }, true},
      {"root's link at Library", [&] { plant_link(vault, library, 0); }, false},
      {"root's sticky shared directory", [&] {
         // Mode 01777 lets everyone write, like the refused 0777 home, but the sticky bit stops
         // users from renaming or removing entries that are not theirs, so they cannot swap what
         // root puts there.
         fs::create_directories(library);
         ::chmod(library.c_str(), 01777);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Owners, modes and links of the case before must not carry over. remove_all deletes a link
    // without following it, so the vault has to be cleared separately.
    fs::remove_all(h);
    fs::create_directory(h);
    ::chmod(h.c_str(), 0700);
    for (const auto& e : fs::directory_iterator(vault)) fs::remove_all(e.path());
    // What the other user would have root serve.
    write_file(vault / "com.tovarin.Corvane" / "Corvane2.toml", "name = 'planted'\n");
    // The copies lie where the links lead: below Preferences for a link at Library, at the top of
    // the vault for one at the settings folder itself.
    write_file(vault / "Preferences" / "com.tovarin.Corvane" / "Corvane2.toml", "name = 'planted'\n");
    write_file(vault / "Corvane2.toml", "name = 'planted'\n");
    c.plant();
    const auto before = fs::recursive_directory_iterator(vault);
    // Only paths are listed, so a file added by the store would show; changed contents are caught
    // by reading the planted files again.
    std::vector<fs::path> vault_before(fs::begin(before), fs::end(before));
    vyx_test::LogCapture cap;
    const auto path = settings_file_path("2");
    const Rec loaded = load_settings_file<Rec>(path);
    store_settings_file("2", named("stored"));
    if (c.refused) {
      EXPECT_EQ(loaded, Rec{});
      EXPECT_EQ(cap.count("Failed to load config '" + path.native() + "': Failed to load configuration file"), 1u);
      EXPECT_EQ(cap.count("Failed to store 2 config: Failed to create directory"), 1u);
      const auto after = fs::recursive_directory_iterator(vault);
      EXPECT_EQ(std::vector<fs::path>(fs::begin(after), fs::end(after)), vault_before);
      for (const auto& f : {vault / "com.tovarin.Corvane" / "Corvane2.toml", vault / "Corvane2.toml"})
        EXPECT_EQ(read_file(f), "name = 'planted'\n");
    } else {
      EXPECT_TRUE(cap.lines().empty());
      EXPECT_EQ(load_settings_file<Rec>(path).name, "stored");
    }
  }
  ::chown(h.c_str(), 0, 0);
  fs::remove_all(vault);
}

// A root-owned sticky folder (the walk's one exception to "writable by
// nobody else") lets another user leave a file of theirs under a settings
// file's name; a file of root's that others may write could have been
// written by anyone. Neither is read: the load gives the defaults, as for a
// file it cannot open. A store then puts a new file of root's in place by
// rename, never writing into the one found there.
TEST(SettingsFile, FilesAnotherUserLeftOrMayWriteAreNotRead) {
  using corvane::test::kNobody;
  ::umask(022);
  vyx_test::TestHome home;
  const auto path = settings_file_path("2");
  const fs::path prefs = path.parent_path();
  const std::string planted = "name = 'planted'\n";
  struct Case {
    const char* what;
    mode_t folder_mode;
    std::function<void(int folder)> plant;
    bool read;
  } cases[] = {
      {"another user's file in a shared folder", 01777, [&](int folder) {
         // The child acts as the other user, so the file it creates belongs to that user. openat
         // starts from the folder's descriptor, so the child needs no right to pass the
         // directories above it, and O_EXCL makes it fail rather than reuse an existing file.
         auto child = corvane::test::fork_as_user([&] {
           UniqueFd fd(::openat(folder, path.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
           return fd && ::write(fd.get(), planted.data(), planted.size()) == static_cast<ssize_t>(planted.size()) ? 0 : 1;
         });
         ASSERT_EQ(child.wait_for(std::chrono::milliseconds(10000)), 0);
       }, false},
      {"another user's file in root's own folder", 0700, [&](int) {
         write_file(path, planted);
         ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
       }, false},
      {"root's group-writable file", 0700, [&](int) {
         write_file(path, planted);
         ::chmod(path.c_str(), 0660);
       }, false},
      {"root's world-writable file in a shared folder", 01777, [&](int) {
         // Mode 0606 sets the write bit for others and leaves the group's clear, so this case
         // tests that bit alone.
         write_file(path, planted);
         ::chmod(path.c_str(), 0606);
       }, false},
      {"root's file in a shared folder", 01777, [&](int) { write_file(path, planted); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(prefs);
    fs::create_directories(prefs);
    ASSERT_EQ(::chmod(prefs.c_str(), c.folder_mode), 0);
    UniqueFd folder(::open(prefs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    c.plant(folder.get());
    // The open descriptor keeps the planted file alive after its name is gone. The checks below
    // can then see a link count of 0, which a rename over it leaves, and the old bytes unchanged,
    // which writing in place would not leave.
    UniqueFd found(::open(path.c_str(), O_RDONLY | O_CLOEXEC));  // the file as planted
    vyx_test::LogCapture cap;
    const Rec loaded = load_settings_file<Rec>(path);
    if (c.read) {
      EXPECT_EQ(loaded.name, "planted");
      EXPECT_TRUE(cap.lines().empty());
    } else {
      EXPECT_EQ(loaded, Rec{});
      EXPECT_EQ(cap.count("Failed to load config '" + path.native() + "': Failed to load configuration file"), 1u);
      EXPECT_EQ(cap.lines().size(), 1u);
    }
    store_settings_file("2", named("stored"));
    EXPECT_EQ(load_settings_file<Rec>(path).name, "stored");
    struct stat st {};
    ASSERT_EQ(::fstat(found.get(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);  // replaced, not written into
    EXPECT_EQ(vyx_test::read_file("/proc/self/fd/" + std::to_string(found.get())), planted);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}
