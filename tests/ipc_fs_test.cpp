// The socket directory and its files: securing, stale-entry removal and the
// pid file (run as root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/fs/fs.hpp"
#include "service_harness.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"

namespace corvane::ipc::fs {

using common::ErrorKind;
using vyx_common::is_protected_postfix;

namespace {

using test::file_mode;
using test::file_owner;
using test::TempDir;
namespace stdfs = std::filesystem;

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
  vyx_common::log::Capture cap;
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

  // A symbolic link fails the no-follow open; a regular file is no directory.
  const std::string link = (tmp.path() / "link").string();
  stdfs::create_directory_symlink(d, link);
  r = secure_ipc_parent_dir(link, "_service");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to open ipc parent dir (no-follow): postfix=_service, parent=" + link +
                                  ", err=Too many levels of symbolic links (os error 40)");
  const std::string file = (tmp.path() / "file").string();
  test::write_file(file, "x");
  r = secure_ipc_parent_dir(file, "_service");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "ipc parent is not directory: postfix=_service, parent=" + file);
  EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);

  // A missing grandparent makes the mkdir fail.
  const std::string deep = (tmp.path() / "no" / "such").string();
  r = secure_ipc_parent_dir(deep, "_service");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to mkdir ipc parent dir: postfix=_service, parent=" + deep +
                                  ", err=No such file or directory (os error 2)");
  ::umask(old);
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

  // An empty directory goes; a full one is an error.
  stdfs::create_directory(tmp.path() / "empty");
  EXPECT_TRUE(remove_stale_entry_by_fd(fd->get(), d, "empty").has_value());
  EXPECT_FALSE(stdfs::exists(tmp.path() / "empty"));
  test::write_file(tmp.path() / "full" / "x", "x");
  auto full = remove_stale_entry_by_fd(fd->get(), d, "full");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "failed to remove preexisting ipc parent dir entry by fd: parent=" + d +
                                     ", entry=full, err=Directory not empty (os error 39)");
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
