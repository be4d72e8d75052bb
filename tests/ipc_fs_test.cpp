// The socket directory and its files: securing, stale-entry removal and the
// pid file (run as root).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "ipc/fs/fs.hpp"
#include "replant_loop.hpp"
#include "service_harness.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_test/log_capture.hpp"

namespace corvane::ipc::fs {

using vyx_common::ErrorKind;
using vyx_common::is_protected_postfix;
using vyx_common::UniqueFd;

namespace {

using test::file_mode;
using test::file_owner;
using test::TempDir;
namespace stdfs = std::filesystem;

// A sticky, world-writable folder inside `tmp` as /tmp is, and a canary
// of root's beside it that nothing planted in the folder may touch.
struct StickyParent {
  explicit StickyParent(const TempDir& tmp) : sticky(tmp.path() / "sticky"), canary(tmp.path() / "canary") {
    ::chmod(tmp.path().c_str(), 0711);
    stdfs::create_directory(sticky);
    ::chmod(sticky.c_str(), 01777);
    test::write_file(canary / "kept", "keep");
  }
  stdfs::path sticky;
  stdfs::path canary;
};

TEST(IpcFs, ProtectedPostfixes) {
  EXPECT_TRUE(is_protected_postfix("_service"));
  EXPECT_TRUE(is_protected_postfix("_uinput_1"));
  EXPECT_TRUE(is_protected_postfix("_uinput_"));
  EXPECT_FALSE(is_protected_postfix(""));
  EXPECT_FALSE(is_protected_postfix("_uinput"));
  EXPECT_FALSE(is_protected_postfix("_service2"));
  EXPECT_FALSE(is_protected_postfix("_cm"));
}

TEST(IpcFs, SecureDirectoryCreatesRepairsAndRefuses) {
  TempDir tmp;
  vyx_test::LogCapture cap;
  const std::string d = (tmp.path() / "svc").string();
  mode_t old = ::umask(022);

  // Missing: created with the exact mode, nothing to correct.
  auto r = secure_ipc_parent_dir(d, "_service");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->corrected);
  EXPECT_EQ(file_mode(d), 0711u);
  // The descriptor handed back is the directory at the path.
  struct stat by_fd {}, by_path {};
  ASSERT_EQ(::fstat(r->fd.get(), &by_fd), 0);
  ASSERT_EQ(::lstat(d.c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);

  // Wrong mode: set and flagged.
  ::chmod(d.c_str(), 0755);
  r = secure_ipc_parent_dir(d, "_service");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->corrected);
  EXPECT_EQ(file_mode(d), 0711u);

  // Foreign owner: root takes it back on a protected channel.
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  r = secure_ipc_parent_dir(d, "_service");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->corrected);
  EXPECT_EQ(file_owner(d), 0u);
  struct stat taken {};
  ASSERT_EQ(::lstat(d.c_str(), &taken), 0);
  EXPECT_EQ(taken.st_gid, 0u);

  // Per-user channels get 0700 and no owner change.
  const std::string u = (tmp.path() / "user").string();
  ASSERT_TRUE(secure_ipc_parent_dir(u, "").has_value());
  EXPECT_EQ(file_mode(u), 0700u);
  ASSERT_EQ(::chown(u.c_str(), 65534, 65534), 0);
  r = secure_ipc_parent_dir(u, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unsafe ipc parent owner, postfix=, expected uid 0, got 65534: " + u);

  // Another user's link, file, FIFO or socket at the path of the directory
  // is removed, never followed, and the directory made afresh.
  const StickyParent parent(tmp);
  const stdfs::path& sticky = parent.sticky;
  const stdfs::path& canary = parent.canary;
  const std::string planted = (sticky / "svc").string();
  struct Plant {
    const char* what;
    std::function<bool()> make;  // run as the other user
  } plants[] = {
      {"symlink to a root directory", [&] { return ::symlink(canary.c_str(), planted.c_str()) == 0; }},
      {"plain file", [&] { return ::close(::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)) == 0; }},
      {"FIFO", [&] { return ::mkfifo(planted.c_str(), 0600) == 0; }},
      {"socket", [&] {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, planted.c_str(), sizeof a.sun_path - 1);
         return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
       }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    auto planter = test::fork_as_user([&] { return p.make() ? 0 : 1; });
    ASSERT_EQ(planter.wait_for(test::milliseconds(5000)), 0);
    r = secure_ipc_parent_dir(planted, "_service");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(test::read_file(canary / "kept"), "keep");
    EXPECT_EQ(file_mode(canary), 0755u);
    EXPECT_EQ(file_owner(canary), 0u);
    stdfs::remove(planted);
  }

  // What cannot be removed still fails: here root's link and file, judged
  // by another user.
  stdfs::create_directory_symlink(d, sticky / "link");
  test::write_file(sticky / "file", "x");
  auto judged = test::fork_as_user([&] {
    auto link = secure_ipc_parent_dir((sticky / "link").string(), "_service");
    auto file = secure_ipc_parent_dir((sticky / "file").string(), "_service");
    if (link || link.error().text() != "failed to open ipc parent dir (no-follow): postfix=_service, parent=" +
                                           (sticky / "link").string() +
                                           ", err=Too many levels of symbolic links (os error 40)")
      return 1;
    if (file || file.error().text() != "ipc parent is not directory: postfix=_service, parent=" +
                                           (sticky / "file").string() ||
        file.error().kind != ErrorKind::PermissionDenied)
      return 2;
    return 0;
  });
  EXPECT_EQ(judged.wait_for(test::milliseconds(5000)), 0);
  EXPECT_TRUE(stdfs::is_symlink(sticky / "link"));

  // A missing grandparent makes the mkdir fail.
  const std::string deep = (tmp.path() / "no" / "such").string();
  r = secure_ipc_parent_dir(deep, "_service");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to mkdir ipc parent dir: postfix=_service, parent=" + deep +
                                  ", err=No such file or directory (os error 2)");
  ::umask(old);
}

// Another user's loop re-plants what keeps the directory from being made at
// its path, as fast as it can, or renames fresh entries onto it; half the
// starts find its entry there, half race it to the empty path. Every start
// secures a directory of root's at the path, the one whose descriptor it
// hands back; nothing a link points at is touched, and no directory of
// root's is left beside it.
TEST(IpcFs, SecureDirectoryWinsAgainstReplantingLoops) {
  TempDir tmp;
  const StickyParent parent(tmp);
  const stdfs::path& sticky = parent.sticky;
  const stdfs::path& canary = parent.canary;
  ASSERT_EQ(::chmod(canary.c_str(), 0755), 0);
  const std::string path = (sticky / "svc").string();
  constexpr int kStarts = 20;

  for (test::Replant loop : test::kReplants) {
    SCOPED_TRACE(test::replant_name(loop));
    const std::string spare = (sticky / ("spare-" + std::to_string(static_cast<int>(loop)))).string();
    test::Child planter = test::fork_as_user([&]() -> int { test::replant_forever(loop, path, canary.string(), spare); });
    for (int start = 0; start < kStarts; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      std::error_code ec;
      stdfs::remove_all(path, ec);
      struct stat st {};
      if (start % 2 == 0) {
        ASSERT_TRUE(test::wait_until([&] { return ::lstat(path.c_str(), &st) == 0; }, test::milliseconds(5000)));
      }
      auto r = secure_ipc_parent_dir(path, "_service");
      ASSERT_TRUE(r.has_value()) << r.error().text();
      struct stat by_fd {};
      ASSERT_EQ(::fstat(r->fd.get(), &by_fd), 0);
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, by_fd.st_ino);
      EXPECT_EQ(st.st_dev, by_fd.st_dev);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0711u);
    }
    planter.kill_and_reap();
    for (const auto& e : stdfs::directory_iterator(sticky)) {
      if (e.path() == path) continue;
      EXPECT_NE(file_owner(e.path()), 0u) << e.path();
      EXPECT_FALSE(e.path().filename().string().starts_with("svc.")) << e.path();
    }
    EXPECT_EQ(test::read_file(canary / "kept"), "keep");
    EXPECT_EQ(file_mode(canary), 0755u);
    EXPECT_EQ(file_owner(canary), 0u);
    EXPECT_EQ(file_owner(canary / "kept"), 0u);
    for (const auto& e : stdfs::directory_iterator(sticky)) stdfs::remove_all(e.path());
  }
}

TEST(IpcFs, RemoveStaleEntryByFd) {
  TempDir tmp;
  const std::string d = tmp.path().string();
  auto fd = open_dir_nofollow(d);
  ASSERT_TRUE(fd.has_value());

  auto bad = remove_stale_entry_by_fd(fd->get(), d, "a/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid ipc parent entry name (contains '/'): parent=" + d + ", entry=a/b");
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);

  EXPECT_TRUE(remove_stale_entry_by_fd(fd->get(), d, "missing").has_value());

  // A link goes, its target stays.
  test::write_file(tmp.path() / "target", "keep");
  stdfs::create_symlink(tmp.path() / "target", tmp.path() / "ipc_service");
  EXPECT_TRUE(remove_stale_entry_by_fd(fd->get(), d, "ipc_service").has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp.path() / "ipc_service")));
  EXPECT_EQ(test::read_file(tmp.path() / "target"), "keep");

  // A directory goes with everything in it, also another user's and deeper
  // than the directories held open at once; links in it are removed, their
  // targets stay.
  stdfs::create_directory(tmp.path() / "empty");
  EXPECT_TRUE(remove_stale_entry_by_fd(fd->get(), d, "empty").has_value());
  EXPECT_FALSE(stdfs::exists(tmp.path() / "empty"));
  const stdfs::path canary = tmp.path() / "canary";
  test::write_file(canary / "kept", "keep");
  const mode_t canary_mode = file_mode(canary);
  const stdfs::path full = tmp.path() / "full";
  stdfs::path at = full;
  for (int depth = 0; depth < 100; ++depth, at /= "d") {
    test::write_file(at / "file", "x");
    ASSERT_EQ(::mkfifo((at / "fifo").c_str(), 0600), 0);
    stdfs::create_directory_symlink(canary, at / "to-canary");
    stdfs::create_symlink(canary / "kept", at / "to-kept");
    stdfs::create_directories(at / ".stale-0" / "x");
  }
  ASSERT_EQ(::chmod(full.c_str(), 0555), 0);
  ASSERT_EQ(::chown((full / "d").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(remove_stale_entry_by_fd(fd->get(), d, "full").has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(full)));
  EXPECT_EQ(test::read_file(canary / "kept"), "keep");
  EXPECT_EQ(file_owner(canary), 0u);
  EXPECT_EQ(file_mode(canary), canary_mode);

  // A tree the process may not take apart is an error.
  test::write_file(tmp.path() / "root-only" / "x", "x");
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  auto denied = test::fork_as_user([&] {
    auto r = remove_stale_entry_by_fd(fd->get(), d, "root-only");
    return !r && r.error().text() == "failed to remove preexisting ipc parent dir entry by fd: parent=" + d +
                                         ", entry=root-only, err=Operation not permitted (os error 1)"
               ? 0
               : 1;
  });
  EXPECT_EQ(denied.wait_for(test::milliseconds(5000)), 0);
  EXPECT_TRUE(stdfs::exists(tmp.path() / "root-only" / "x"));
}

// Entries in the way in the secured directory: a directory of any size is
// moved at once into a removal directory of root's alone (the socket
// directory itself may be traversed), a non-directory removed; the moved
// trees, and those an earlier start left, are removed later without
// following a link.
TEST(IpcFs, EntriesInTheWayAreMovedAsideAndRemovedLater) {
  TempDir tmp;
  const std::string d = (tmp.path() / "svc").string();
  auto r = secure_ipc_parent_dir(d, "_service");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const int dirfd = r->fd.get();
  const stdfs::path canary = tmp.path() / "canary";
  test::write_file(canary / "kept", "keep");
  ASSERT_EQ(::chmod(canary.c_str(), 0755), 0);
  auto plant_tree = [&](const stdfs::path& at) {
    stdfs::path p = at;
    for (int depth = 0; depth < 40; ++depth, p /= "d") {
      test::write_file(p / "file", "x");
      stdfs::create_directory_symlink(canary, p / "to-canary");
      stdfs::create_symlink(canary / "kept", p / "to-kept");
    }
    ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
  };
  auto removal_entries = [&] {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(d))
      if (e.path().filename().string().starts_with(kRemovalPrefix)) out.push_back(e.path());
    return out;
  };

  plant_tree(stdfs::path(d) / "ipc_service");
  test::write_file(stdfs::path(d) / "ipc_service.pid", "1");
  ASSERT_TRUE(clear_entry_by_fd(*r, dirfd, d, "ipc_service").has_value());
  ASSERT_TRUE(clear_entry_by_fd(*r, dirfd, d, "ipc_service.pid").has_value());
  EXPECT_TRUE(clear_entry_by_fd(*r, dirfd, d, "missing").has_value());
  auto bad = clear_entry_by_fd(*r, dirfd, d, "a/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(stdfs::path(d) / "ipc_service")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(stdfs::path(d) / "ipc_service.pid")));
  auto moved = removal_entries();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(moved[0])));
  EXPECT_EQ(file_owner(moved[0]), 0u);
  EXPECT_EQ(file_mode(moved[0]), 0700u);
  EXPECT_TRUE(stdfs::exists(moved[0] / "0" / "d" / "file"));

  // What an earlier start left: its removal directory, and a link of that
  // name planted in a directory that was another user's.
  plant_tree(stdfs::path(d) / ".removing-earlier" / "0");
  stdfs::create_directory_symlink(canary, stdfs::path(d) / ".removing-link");
  test::write_file(stdfs::path(d) / "other", "kept");
  EXPECT_TRUE(remove_moved_entries(dirfd, d).has_value());
  EXPECT_EQ(removal_entries(), std::vector<stdfs::path>{});
  EXPECT_EQ(test::read_file(stdfs::path(d) / "other"), "kept");

  // In the background, on a descriptor of its own.
  plant_tree(stdfs::path(d) / "ipc_service");
  SecuredDir next;
  next.fd = UniqueFd(::dup(dirfd));
  ASSERT_TRUE(clear_entry_by_fd(next, next.fd.get(), d, "ipc_service").has_value());
  ASSERT_EQ(removal_entries().size(), 1u);
  remove_moved_entries_in_background(next.fd.get(), d);
  next.removal.reset();
  next.fd.reset();
  EXPECT_TRUE(test::wait_until([&] { return removal_entries().empty(); }, test::milliseconds(10000)));
  EXPECT_EQ(test::read_file(canary / "kept"), "keep");
  EXPECT_EQ(file_mode(canary), 0755u);
  EXPECT_EQ(file_owner(canary), 0u);
}

TEST(IpcFs, PidTextHints) {
  struct Case {
    std::string text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"123\n", 123}, {"+77", 77}, {" \t42\r\n", 42}, {"-5", std::nullopt}, {"abc", std::nullopt},
      {"0", std::nullopt}, {"", std::nullopt}, {"12 3", std::nullopt}, {"99999999999", std::nullopt},
      {"\xff" "12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_text(c.text), c.want) << c.text;
}

TEST(IpcFs, PidFileHintReadsOnlyRegularFiles) {
  TempDir tmp;
  auto dirfd = open_dir_nofollow(tmp.path());
  ASSERT_TRUE(dirfd.has_value());
  const std::string entry = "ipc_service.pid";
  auto p = tmp.path() / entry;
  test::write_file(p, "123\n");
  EXPECT_EQ(read_pid_file_hint(dirfd->get(), entry), 123u);
  stdfs::remove(p);
  EXPECT_EQ(read_pid_file_hint(dirfd->get(), entry), std::nullopt);
  test::write_file(tmp.path() / "other", "55");
  stdfs::create_symlink(tmp.path() / "other", p);
  EXPECT_EQ(read_pid_file_hint(dirfd->get(), entry), std::nullopt);
  EXPECT_TRUE(same_process_name(::getpid(), ::getpid()));
  EXPECT_FALSE(same_process_name(::getpid(), 1 << 30));
}

TEST(IpcFs, WritePidFile) {
  TempDir tmp;
  auto dirfd = open_dir_nofollow(tmp.path());
  ASSERT_TRUE(dirfd.has_value());
  const std::string entry = "ipc_service.pid";
  auto p = (tmp.path() / entry).string();
  auto write_pid_file = [&](const std::string& path) { return fs::write_pid_file(dirfd->get(), entry, path); };
  test::write_file(p, "99999999 old content");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(write_pid_file(p).has_value());
  EXPECT_EQ(test::read_file(p), std::to_string(::getpid()));
  EXPECT_EQ(file_mode(p), 0600u);

  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  auto owner = write_pid_file(p);
  ASSERT_FALSE(owner.has_value());
  EXPECT_EQ(owner.error().text(), "pid file owner mismatch: expected uid 0, got 65534 for '" + p + "'");

  stdfs::remove(p);
  stdfs::create_symlink(tmp.path() / "elsewhere", p);
  auto link = write_pid_file(p);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().text(),
            "failed to open pid file with no-follow '" + p + "': Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "elsewhere"));

  stdfs::remove(p);
  stdfs::create_directory(p);
  auto dir = write_pid_file(p);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "failed to open pid file with no-follow '" + p + "': Is a directory (os error 21)");
}

}  // namespace
}  // namespace corvane::ipc::fs
