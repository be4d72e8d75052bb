// Another local user against the socket directory in /tmp: a listener left
// at the socket path, and a directory swapped while the service secures it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>

#include "replant_loop.hpp"
#include "served_service.hpp"

namespace corvane::test {
namespace {

// A pipe whose read end waits for the child's bytes with a deadline.
struct Pipe {
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  bool wait_byte(milliseconds limit) {
    pollfd p{fds[0], POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fds[0], &c, 1) == 1;
  }
  // Everything written until every writer has gone.
  std::string drain() {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fds[2] = {-1, -1};
};

// In a forked child: closes every inherited descriptor but `keep`, so that
// the child holds nothing of the test's other processes open.
void close_other_fds(std::initializer_list<int> keep) {
  for (int fd = 3; fd < 4096; ++fd)
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
}

const std::string kSquatterRecords =
    R"({"t":"SyncConfig","c":[{"id":"squatter","enc_id":"","password":"","salt":"","key_pair":[[],[]],)"
    R"("key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"squatter.example","nat_type":0,)"
    R"("serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})";

// In a child: answers every SyncConfig request on `listener` with records
// of its own, as a live service would, until it is killed.
[[noreturn]] void answer_as_service(int listener) {
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    RawSocket conn = RawSocket::adopt(c);
    if (read_frame(conn, milliseconds(2000))) (void)send_frame(conn, kSquatterRecords);
  }
}

int bound_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// A listener of another user at the socket path, answering the live-server
// probe: in a directory of that user, or in a root directory at a socket
// bound by root but listened on after dropping to that user (so its peer
// credentials are the other user's).
TEST(SocketDirectory, AnotherUsersListenerAtTheSocketPathIsRemoved) {
  enum class Where { OwnDirectory, RootDirectory };
  for (Where where : {Where::OwnDirectory, Where::RootDirectory}) {
    SCOPED_TRACE(where == Where::OwnDirectory ? "directory of the other user" : "root directory");
    Pipe ready;
    Child squatter;
    Served s([&](ServiceInstall& inst) {
      const std::string dir = inst.socket_dir();
      const std::string path = inst.socket_path();
      if (where == Where::OwnDirectory) {
        squatter = fork_as_user([&]() -> int {
          close_other_fds({ready.fds[1]});
          ::umask(0);
          if (::mkdir(dir.c_str(), 0777) != 0) return 2;
          int fd = bound_socket(path);
          if (fd < 0 || ::listen(fd, 16) != 0 || ::write(ready.fds[1], "r", 1) != 1) return 3;
          answer_as_service(fd);
        });
      } else {
        ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
        squatter = Child::fork([&]() -> int {
          close_other_fds({ready.fds[1]});
          int fd = bound_socket(path);
          if (fd < 0 || !drop_privileges() || ::listen(fd, 16) != 0 || ::write(ready.fds[1], "r", 1) != 1) return 3;
          answer_as_service(fd);
        });
      }
      ASSERT_TRUE(ready.wait_byte(milliseconds(10000)));
    });
    ASSERT_TRUE(s.serving()) << s.inst().log();
    auto records = s.read_records();
    EXPECT_TRUE(is_records_reply(records));
    EXPECT_EQ(records->find("squatter"), std::string::npos) << *records;
    EXPECT_EQ(file_owner(s.inst().socket_dir()), 0u);
    EXPECT_EQ(file_mode(s.inst().socket_dir()), 0711u);
    EXPECT_EQ(file_mode(s.inst().socket_path()), 0666u);
  }
}

// The other user keeps exchanging its directory at the socket path with a
// second one of its own while the service starts, and replaces any socket
// that appears in a directory it controls with a link to a root-only file.
// Whatever start-up the exchange hits, the service starts, the socket is
// only ever bound in a root-owned directory and no mode but the socket's is
// changed.
TEST(SocketDirectory, ExchangedDirectoryNeverReceivesTheSocket) {
  ServiceInstall inst;
  const fs::path canary = inst.root() / "canary";
  write_file(canary, "root only");
  ASSERT_EQ(::chmod(canary.c_str(), 0600), 0);
  const std::string dir = inst.socket_dir();
  const std::string other = "/tmp/" + inst.app() + "-swap";
  constexpr int kRounds = 25;
  int swapped = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(other, ec);
    Pipe ready, report;
    Child attacker = fork_as_user([&]() -> int {
      close_other_fds({ready.fds[1], report.fds[1]});
      ::umask(0);
      if (::mkdir(dir.c_str(), 0777) != 0 || ::mkdir(other.c_str(), 0777) != 0) return 2;
      const int dirs[] = {::open(dir.c_str(), O_RDONLY | O_DIRECTORY), ::open(other.c_str(), O_RDONLY | O_DIRECTORY)};
      for (int d : dirs)
        if (d < 0 || ::symlinkat(canary.c_str(), d, "link") != 0) return 3;
      if (::write(ready.fds[1], "r", 1) != 1) return 4;
      for (;;) {
        (void)::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        for (int d : dirs) {
          struct stat sock {}, owner {};
          if (::fstatat(d, "ipc_service", &sock, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(sock.st_mode)) continue;
          if (::fstat(d, &owner) == 0 && owner.st_uid != 0) {
            (void)::renameat(d, "link", d, "ipc_service");
            (void)!::write(report.fds[1], "S", 1);
          }
        }
      }
    });
    ASSERT_TRUE(ready.wait_byte(milliseconds(10000)));

    ServiceProcess proc(inst);
    bool serving = false;
    ASSERT_TRUE(wait_until([&] {
      if (!proc.running()) return true;
      return serving = read_file(inst.pid_path()) == std::to_string(proc.pid());
    }, milliseconds(20000))) << inst.log();
    const bool replaced = inst.log_contains("Moved directory at ipc parent dir path out of the way");
    EXPECT_TRUE(serving) << inst.log();
    if (serving) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0711u);
      ASSERT_EQ(::lstat(inst.socket_path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
    }
    attacker.kill_and_reap();
    proc.stop();
    report.close_write();
    EXPECT_EQ(report.drain(), "") << "the socket was bound in a directory of the other user";
    EXPECT_EQ(file_mode(canary), 0600u);
    if (replaced) ++swapped;
    fs::remove(inst.log_file(), ec);
  }
  fs::remove_all(other);
  // How many start-ups the exchange hit varies with the machine's timing.
  std::printf("start-ups that found the directory swapped: %d of %d\n", swapped, kRounds);
}

// Whatever another user leaves at the directory's path in the sticky /tmp,
// or at the socket's and the pid file's names in a directory it made, is
// removed (a tree with everything in it, never following a link), and the
// service starts and serves; nothing outside is touched.
TEST(SocketDirectory, EntriesPlantedByAnotherUserDoNotKeepTheServiceFromStarting) {
  enum class At { Directory, Socket, PidFile };
  enum class What { SymlinkToRootDirectory, PlainFile, Fifo, Symlink, Tree };
  struct Case {
    At at;
    What what;
    bool left_root_owned = false;  // the directory already taken by root, the entry left in it
  } cases[] = {
      {At::Directory, What::SymlinkToRootDirectory}, {At::Directory, What::PlainFile},
      {At::Directory, What::Fifo},                   {At::Socket, What::Tree},
      {At::Socket, What::PlainFile},                 {At::Socket, What::Fifo},
      {At::Socket, What::Symlink},                   {At::PidFile, What::Tree},
      {At::PidFile, What::PlainFile},                {At::PidFile, What::Fifo},
      {At::PidFile, What::Symlink},                  {At::Socket, What::Tree, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases));
    // Root's things the planted entries point at.
    TempDir outside;
    const fs::path canary_dir = outside.path() / "dir";
    const fs::path canary = outside.path() / "canary";
    write_file(canary_dir / "kept", "keep");
    write_file(canary, "root only");
    ASSERT_EQ(::chmod(canary.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(canary_dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);

    Served s([&](ServiceInstall& inst) {
      const std::string dir = inst.socket_dir();
      const std::string at = c.at == At::Directory ? dir : c.at == At::Socket ? inst.socket_path() : inst.pid_path();
      Child planter = fork_as_user([&]() -> int {
        ::umask(0);
        if (c.at != At::Directory && ::mkdir(dir.c_str(), 0777) != 0) return 2;
        switch (c.what) {
          case What::SymlinkToRootDirectory: return ::symlink(canary_dir.c_str(), at.c_str()) == 0 ? 0 : 3;
          case What::Symlink: return ::symlink(canary.c_str(), at.c_str()) == 0 ? 0 : 3;
          case What::PlainFile: return ::close(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) == 0 ? 0 : 3;
          case What::Fifo: return ::mkfifo(at.c_str(), 0666) == 0 ? 0 : 3;
          case What::Tree: {
            std::string d = at;
            for (int depth = 0; depth < 40; ++depth, d += "/d") {
              if (::mkdir(d.c_str(), 0777) != 0 || ::symlink(canary.c_str(), (d + "/link").c_str()) != 0 ||
                  ::symlink(canary_dir.c_str(), (d + "/dirlink").c_str()) != 0 ||
                  ::mkfifo((d + "/fifo").c_str(), 0666) != 0)
                return 3;
            }
            return 0;
          }
        }
        return 4;
      });
      ASSERT_EQ(planter.wait_for(milliseconds(10000)), 0);
      if (c.left_root_owned) {
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
      }
    });
    if (!s.serving()) {
      ADD_FAILURE() << s.inst().log();
      continue;
    }
    EXPECT_TRUE(is_records_reply(s.read_records()));
    struct stat st {};
    ASSERT_EQ(::lstat(s.inst().socket_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    ASSERT_EQ(::lstat(s.inst().socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(::lstat(s.inst().pid_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(canary), "root only");
    EXPECT_EQ(file_mode(canary), 0600u);
    EXPECT_EQ(file_owner(canary), 0u);
    EXPECT_EQ(read_file(canary_dir / "kept"), "keep");
    EXPECT_EQ(file_mode(canary_dir), 0755u);
    EXPECT_EQ(file_owner(canary_dir), 0u);
  }
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// The entries of the socket directory that hold what was moved out of the way.
std::vector<fs::path> removal_entries(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(".removing-")) out.push_back(e.path());
  return out;
}

// As after /tmp was emptied at boot, the socket directory is missing, and
// another user's loop keeps re-planting its entry at the path (or renaming
// fresh ones onto it) while the service starts: every start serves, from a
// directory of root's, and nothing a link points at is touched.
TEST(SocketDirectory, ReplantingLoopsNeverKeepTheServiceFromStarting) {
  ServiceInstall inst;
  const fs::path canary = inst.root() / "canary";
  write_file(canary / "kept", "root only");
  ASSERT_EQ(::chmod(canary.c_str(), 0755), 0);
  const std::string dir = inst.socket_dir();
  const std::string spare = dir + ".spare";
  constexpr int kStarts = 20;

  for (Replant loop : kReplants) {
    SCOPED_TRACE(replant_name(loop));
    Child planter = fork_as_user([&]() -> int {
      close_other_fds({});
      replant_forever(loop, dir, canary.string(), spare);
    });
    for (int start = 0; start < kStarts; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      std::error_code ec;
      fs::remove_all(dir, ec);
      ServiceProcess proc(inst);
      bool serving = false;
      ASSERT_TRUE(wait_until([&] {
        if (!proc.running()) return true;
        return serving = read_file(inst.pid_path()) == std::to_string(proc.pid()) &&
                         inst.log_contains("Started protected ipc service server: postfix=_service");
      }, milliseconds(20000)));
      EXPECT_TRUE(serving) << inst.log();
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0711u);
      proc.stop();
      fs::remove(inst.log_file(), ec);
    }
    planter.kill_and_reap();
    std::error_code ec;
    fs::remove_all(spare, ec);
    EXPECT_EQ(read_file(canary / "kept"), "root only");
    EXPECT_EQ(file_mode(canary), 0755u);
    EXPECT_EQ(file_owner(canary), 0u);
  }
}

// Another user's tree at the socket's name with more entries than one
// removal takes apart. The start moves it out of the way and serves at once,
// the tree still there; the tree is removed in the background, up to that
// bound, and the next start removes the rest.
TEST(SocketDirectory, ATreeBeyondTheRemovalBoundNeitherFailsNorHoldsUpTheStart) {
  constexpr int kPlanters = 4;
  constexpr int kEntriesEach = 250'001;  // together past the 1,000,000 one removal takes apart
  constexpr int kLinksPerFile = 60'000;  // below ext4's limit of links to one file
  std::chrono::steady_clock::time_point planted;
  std::string dir;
  fs::path canary;
  Served s([&](ServiceInstall& inst) {
    dir = inst.socket_dir();
    const std::string tree = inst.socket_path();
    canary = inst.root() / "canary";
    write_file(canary, "root only");
    ASSERT_EQ(::chmod(canary.c_str(), 0600), 0);
    Child made = fork_as_user([&] {
      ::umask(0);
      return ::mkdir(dir.c_str(), 0777) == 0 && ::mkdir(tree.c_str(), 0777) == 0 &&
                     ::symlink(canary.c_str(), (tree + "/link").c_str()) == 0
                 ? 0
                 : 1;
    });
    ASSERT_EQ(made.wait_for(milliseconds(10000)), 0);
    auto codes = run_forked(kPlanters, [&](int i) -> int {
      if (!drop_privileges()) return 2;
      const std::string sub = tree + "/" + std::to_string(i);
      if (::mkdir(sub.c_str(), 0777) != 0) return 3;
      int d = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d < 0) return 4;
      char name[16], source[16] = "";
      for (int n = 0; n < kEntriesEach; ++n) {
        std::snprintf(name, sizeof name, "%d", n);
        if (n % kLinksPerFile == 0) {
          std::memcpy(source, name, sizeof name);
          int f = ::openat(d, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          if (f < 0) return 5;
          ::close(f);
        } else if (::linkat(d, source, d, name, 0) != 0) {
          return 6;
        }
      }
      return 0;
    }, milliseconds(600000));
    ASSERT_EQ(codes, std::vector<int>(kPlanters, 0));
    // The directory taken back by an earlier start, the tree left in it: a
    // start that had to correct the directory would try the tree twice.
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    planted = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(s.serving()) << s.inst().log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - planted);
  EXPECT_EQ(removal_entries(dir).size(), 1u);
  EXPECT_TRUE(is_records_reply(s.read_records()));
  std::printf("served %lld ms after the start with the tree moved aside\n", static_cast<long long>(took.count()));

  EXPECT_TRUE(wait_until([&] {
    return s.inst().log_contains("Failed to remove entries moved out of the way: parent=" + dir + ", entry=.removing-");
  }, milliseconds(120000), milliseconds(200))) << s.inst().log();
  EXPECT_TRUE(s.inst().log_contains("Directory not empty"));
  EXPECT_EQ(removal_entries(dir).size(), 1u);
  EXPECT_TRUE(is_records_reply(s.read_records()));

  ASSERT_TRUE(s.restart()) << s.inst().log();
  EXPECT_TRUE(wait_until([&] { return removal_entries(dir).empty(); }, milliseconds(60000), milliseconds(100)));
  EXPECT_TRUE(is_records_reply(s.read_records()));
  EXPECT_EQ(read_file(canary), "root only");
  EXPECT_EQ(file_mode(canary), 0600u);
  EXPECT_EQ(file_owner(canary), 0u);
}

}  // namespace
}  // namespace corvane::test
