// Peer authorisation: the user rule with its rate-limited line, and the
// executable rule with real peer processes started from various paths.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/auth/auth.hpp"
#include "service_harness.hpp"
#include "vyx_common/log.hpp"
#include "vyx_test/log_capture.hpp"

namespace corvane::ipc::auth {
namespace {

namespace stdfs = std::filesystem;
using test::PeerProcess;
using test::TempDir;

// A listening socket in a temporary directory; accept() returns the server
// end of the next connection.
class Listener {
 public:
  // The address is zeroed and the copy stops one byte short, so the path stays terminated. The
  // modes are opened up because connecting needs write permission on the socket and search
  // permission on its directory; without them the unprivileged child would fail before any rule
  // could judge it.
  explicit Listener(const stdfs::path& dir) : path_((dir / "ipc_test").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::chmod(path_.c_str(), 0666);
    ::chmod(dir.c_str(), 0755);
    // The backlog lets a client's connect finish before accept is called, so one thread can do
    // both in turn.
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  // Closes the descriptor only; the socket file stays in the directory.
  ~Listener() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // Gives up after 5 seconds with -1, so a peer that never connects can't hang the test. The
  // caller owns the descriptor and must close it.
  int accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A child that drops to uid 65534 and connects, then waits for the close.
test::Child connect_as_nobody(const std::string& path) {
  // The exit status says what went wrong: 4 means the connect failed, 5 that the server end was
  // not closed within 5 seconds, 0 that both went well. Waiting for the close keeps the peer alive
  // while it is judged.
  return test::fork_as_user([path] {
    auto s = test::RawSocket::connect(path);
    if (!s) return 4;
    return s.wait_closed(test::milliseconds(5000)) ? 0 : 5;
  });
}

// Needs to run as root: it changes a file's owner and starts a child under another uid.
TEST(IpcAuth, UserRuleAdmitsRootAndConsoleOwnerOnly) {
  TempDir tmp;
  Listener l(tmp.path());
  vyx_test::LogCapture cap;
  test::write_file(tmp.path() / "console", "");
  // The owner of this file counts as the console user. The test has just created it as root, hence
  // active_uid=Some(0) in the line expected below.
  set_console_owner_path((tmp.path() / "console").string());

  // Root is always allowed.
  auto root_client = test::RawSocket::connect(l.path());
  int s = l.accept();
  EXPECT_TRUE(check_peer_user(s, "_service"));
  ::close(s);

  // Another user is refused while root owns the console.
  auto child = connect_as_nobody(l.path());
  s = l.accept();
  EXPECT_FALSE(check_peer_user(s, "_service"));
  ::close(s);
  // Zero shows that the child did connect and saw the close, so the refusal came from the rule and
  // not from a failed connect.
  EXPECT_EQ(child.wait_for(test::milliseconds(5000)), 0);
  EXPECT_EQ(cap.count("Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, "
                      "peer_uid=Some(65534), active_uid=Some(0)"),
            1u);

  // The console owner is allowed; without a readable console only root.
  ASSERT_EQ(::chown((tmp.path() / "console").c_str(), 65534, 65534), 0);
  // The path is not set again: the same file with a new owner is enough to change the verdict.
  child = connect_as_nobody(l.path());
  s = l.accept();
  EXPECT_TRUE(check_peer_user(s, "_service"));
  ::close(s);
  child.wait_for(test::milliseconds(5000));
  set_console_owner_path((tmp.path() / "missing").string());
  // A missing file gives no owner at all, not uid 0. The user admitted a moment ago is then
  // refused.
  EXPECT_EQ(console_owner_uid(), std::nullopt);
  child = connect_as_nobody(l.path());
  s = l.accept();
  EXPECT_FALSE(check_peer_user(s, "_service"));
  ::close(s);
  child.wait_for(test::milliseconds(5000));
}

TEST(IpcAuth, RejectionLineIsRateLimited) {
  TempDir tmp;
  test::write_file(tmp.path() / "console", "");
  set_console_owner_path((tmp.path() / "console").string());
  vyx_test::LogCapture cap;
  auto now = std::chrono::steady_clock::now();
  // The limiter reads the test's own variable, so time moves by changing `now` and no sleep is
  // needed.
  rejection_log_limiter().set_clock([&] { return now; });
  // A descriptor without peer credentials stands for a refused peer.
  int not_socket = ::open("/dev/null", O_RDONLY);
  // The first refusal is logged and the next two, at the same instant, are only counted.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(check_peer_user(not_socket, "_uinput_x"));
  // Six seconds is past the 5-second window, so the fourth refusal is logged again.
  now += std::chrono::seconds(6);
  EXPECT_FALSE(check_peer_user(not_socket, "_uinput_x"));
  auto lines = cap.lines();
  std::vector<std::string> msgs;
  for (auto& l : lines)
    if (l.target == "libcorvane::ipc::ipc_auth") msgs.push_back(l.message);
  ASSERT_EQ(msgs.size(), 2u);
  // With no credentials to read, the peer's uid is None, and an unknown user is refused.
  EXPECT_EQ(msgs[0],
            "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_uinput_x, "
            "peer_uid=None, active_uid=Some(0)");
  // The count covers the two swallowed lines only, not the one that carries it.
  EXPECT_EQ(msgs[1],
            "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_uinput_x, "
            "peer_uid=None, active_uid=Some(0) (suppressed 2 similar events)");
  ::close(not_socket);
}

TEST(IpcAuth, SameExecutable) {
  TempDir tmp;
  test::write_file(tmp.path() / "a", "x");
  // A hard link is a second name for the same inode, so b must match a. File c has the same
  // contents but its own inode and must not: contents don't count.
  stdfs::create_hard_link(tmp.path() / "a", tmp.path() / "b");
  test::write_file(tmp.path() / "c", "x");
  std::string a = (tmp.path() / "a").string();
  EXPECT_TRUE(is_same_executable(a, a));
  // Neither path exists, so there is no file to compare and the path text decides, with doubled
  // and trailing slashes ignored.
  EXPECT_TRUE(is_same_executable("/no/such//file/", "/no/such/file"));
  EXPECT_TRUE(is_same_executable(a, (tmp.path() / "b").string()));
  EXPECT_FALSE(is_same_executable(a, (tmp.path() / "c").string()));
  EXPECT_FALSE(is_same_executable("/no/such/file", "/no/such/other"));
}

// The executable rule against real peer processes: the "service" is a copy of
// the peer tool at <tmp>/inst/service, so each peer can be run from anywhere.
class ExecutableRule : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = tmp_.path() / "inst";
    test::install_file(VYX_PEER_BINARY, inst_ / "service");
    // Stored in canonical form, as the mismatch messages print it. The tests build their expected
    // text the same way.
    set_current_executable_for_tests(stdfs::canonical(inst_ / "service").string());
    sock_dir_ = tmp_.path() / "sock";
    stdfs::create_directories(sock_dir_);
    // Made last because bind needs the directory to exist. The socket has a directory of its own,
    // apart from the executables under test.
    listener_ = std::make_unique<Listener>(sock_dir_);
  }

  // Starts the peer from `exe`, lets it connect and judges it.
  std::expected<void, std::string> judge(const stdfs::path& exe, std::string_view postfix,
                                         std::string_view app = "Corvane") {
    // The peer lives until the verdict is in; its executable can't be looked up from its pid once
    // it has exited.
    PeerProcess peer(exe, listener_->path());
    return judge(peer, postfix, app);
  }
  // Takes a running peer, so a test can change files under it after its start, or have it judged
  // several times over new connections.
  std::expected<void, std::string> judge(PeerProcess& peer, std::string_view postfix,
                                         std::string_view app = "Corvane") {
    auto client = peer.connect();
    EXPECT_TRUE(client);
    int s = listener_->accept();
    auto r = check_peer_executable(peer_pid(s), postfix, app);
    // Makes sure the verdict was about this peer and not about some other process that connected.
    EXPECT_EQ(peer_pid(s), peer.pid());
    ::close(s);
    return r;
  }

  // Declared first and so destroyed last: the listener is closed before its directory's object
  // goes.
  TempDir tmp_;
  stdfs::path inst_, sock_dir_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ExecutableRule, SameFileThroughLinksIsAccepted) {
  stdfs::create_symlink(inst_ / "service", tmp_.path() / "via-symlink");
  // "_uinput_1" has no sibling rule, so acceptance here can only come from the peer running the
  // same file.
  EXPECT_TRUE(judge(tmp_.path() / "via-symlink", "_uinput_1").has_value());
  stdfs::create_hard_link(inst_ / "service", tmp_.path() / "via-hardlink");
  EXPECT_TRUE(judge(tmp_.path() / "via-hardlink", "_uinput_1").has_value());
  EXPECT_TRUE(judge(inst_ / "service", "_service").has_value());
}

TEST_F(ExecutableRule, CopiesAndSiblings) {
  // The table needs a file system that tells case apart: "service", "Service" and "SERVICE" are
  // three different entries in one directory.
  struct Case {
    stdfs::path exe;
    std::string postfix;
    bool allowed;
  } cases[] = {
      {tmp_.path() / "elsewhere" / "service", "_service", false},  // a copy in another directory
      {inst_ / "corvane", "_service", true},                        // sibling named like the application
      {inst_ / "Service", "_service", true},                        // case does not matter
      {inst_ / "service-helper", "_service", false},                // only the exact names
      {inst_ / "corvane", "_uinput_1", false},                      // no sibling rule off "_service"
      {inst_ / "Service", "_uinput_1", false},
      {inst_ / "SERVICE", "_service", false},                       // a link to a copy elsewhere
  };
  // Made before the loop, which would otherwise install a real copy at "SERVICE". The link's name
  // would pass the sibling rule, but the file behind it lies in another directory.
  test::install_file(VYX_PEER_BINARY, tmp_.path() / "linked" / "copy");
  stdfs::create_symlink(tmp_.path() / "linked" / "copy", inst_ / "SERVICE");
  for (const auto& c : cases) {
    // stdfs::exists follows links, so the "SERVICE" link is left alone, and a path listed twice is
    // installed once.
    if (!stdfs::exists(c.exe)) test::install_file(VYX_PEER_BINARY, c.exe);
    auto r = judge(c.exe, c.postfix);
    EXPECT_EQ(r.has_value(), c.allowed) << c.exe;
    if (!c.allowed) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with("Peer executable path mismatch on ipc channel '" + c.postfix +
                                        "': peer_pid="))
          << r.error();
      // Both paths are reported resolved: for "SERVICE" the message names linked/copy, not the
      // link.
      EXPECT_TRUE(r.error().ends_with("peer_exe='" + stdfs::canonical(c.exe).string() + "', current_exe='" +
                                      stdfs::canonical(inst_ / "service").string() + "'"))
          << r.error();
    }
  }

  // The service itself named like the application: the sibling "service".
  set_current_executable_for_tests(stdfs::canonical(inst_ / "corvane").string());
  // The roles are now swapped: "service" is a different file from the current executable and
  // passes only as its sibling, so only on "_service".
  EXPECT_TRUE(judge(inst_ / "service", "_service").has_value());
  EXPECT_FALSE(judge(inst_ / "service", "_uinput_1").has_value());
}

// A peer is judged by the file it runs, never by the text of its path: each
// of these foreign binaries has a path text that resolves to the service.
TEST_F(ExecutableRule, ForeignBinaryWhosePathTextResolvesToTheServiceIsRefused) {
  // Resolved up front, while the path still leads to the original file.
  const std::string service = stdfs::canonical(inst_ / "service").string();
  // Tries both postfixes because "_service" has the extra sibling rule, which must not let these
  // peers in either. The whole message is compared, so the reported path text is checked too.
  auto expect_refused = [&](PeerProcess& peer, const std::string& peer_exe) {
    for (std::string_view postfix : {"_service", "_uinput_1"}) {
      SCOPED_TRACE(postfix);
      auto r = judge(peer, postfix);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, "
                                       "peer_exe='{}', current_exe='{}'",
                                       postfix, peer.pid(), peer_exe, service));
    }
  };
  {
    SCOPED_TRACE("invalid byte in the path, its replacement a planted link to the service's directory");
    // The byte 0xFF never occurs in valid UTF-8. Turned into text it becomes U+FFFD, the bytes EF
    // BF BD, which is the name of the link planted below. Opening the path by that text would
    // therefore reach the real service.
    const stdfs::path exe = tmp_.path() / "evil\xff" / "service";
    test::install_file(VYX_PEER_BINARY, exe);
    stdfs::create_directory_symlink(inst_, tmp_.path() / "evil\xEF\xBF\xBD");
    PeerProcess peer(exe, listener_->path());
    expect_refused(peer, stdfs::canonical(tmp_.path()).string() + "/evil\xEF\xBF\xBD/service");
  }
  {
    SCOPED_TRACE("deleted binary, \"<path> (deleted)\" a link to the service");
    const stdfs::path exe = tmp_.path() / "gone" / "service";
    test::install_file(VYX_PEER_BINARY, exe);
    PeerProcess peer(exe, listener_->path());
    // Deleting the file before the exec would leave the peer nothing to run. This extra connection
    // is accepted and closed at once, so that judge later accepts its own.
    ASSERT_TRUE(peer.connect());  // the exec is done
    ::close(listener_->accept());
    // The process goes on running from the removed file, and Linux then reports its path with "
    // (deleted)" added. The link created next has exactly that name.
    stdfs::remove(exe);
    stdfs::create_symlink(inst_ / "service", exe.string() + " (deleted)");
    expect_refused(peer, stdfs::canonical(exe.parent_path()).string() + "/service (deleted)");
  }
  {
    SCOPED_TRACE("mount namespace of its own, a copy bound over the service's path");
    const stdfs::path copy = tmp_.path() / "bound" / "service";
    test::install_file(VYX_PEER_BINARY, copy);
    // The peer gets its own mount table. Making it private first keeps the bind mount from
    // spreading back to the test, where it would replace the service's file as well.
    PeerProcess peer(inst_ / "service", listener_->path(), [&] {
      return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             ::mount(copy.c_str(), service.c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
    // Here the peer's path text equals the service's exactly, so the message shows the same path
    // twice; only the file behind it differs.
    expect_refused(peer, service);
  }
}

// The file installed in the service's place after it started (an in-place
// upgrade) is still the service's executable.
TEST_F(ExecutableRule, UpgradeInstalledInThePlaceOfTheServiceIsAccepted) {
  test::install_file(VYX_PEER_BINARY, inst_ / "service.new");
  // The rename puts a new inode under the old path, while the current executable set in SetUp is
  // still that path. Comparing with the file the service was started from would refuse this peer.
  stdfs::rename(inst_ / "service.new", inst_ / "service");
  EXPECT_TRUE(judge(inst_ / "service", "_uinput_1").has_value());
}

TEST_F(ExecutableRule, MissingPidAndExitedPeer) {
  // No pid means refusal, with a message of its own.
  auto none = check_peer_executable(std::nullopt, "_service", "Corvane");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Failed to resolve peer pid on ipc channel '_service'");

  // The child is also waited for, since an exited child that is not reaped keeps its pid. After
  // that the pid names no process and the path query has to fail.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int st;
  ::waitpid(gone, &st, 0);
  auto r = check_peer_executable(gone, "_service", "Corvane");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to query peer process path from pid " + std::to_string(gone));
}

TEST_F(ExecutableRule, AuthorizeLogsTheMismatch) {
  // The limiter is shared by the whole process, so a mismatch logged by an earlier test could
  // otherwise swallow this one's line.
  executable_rejection_log_limiter().reset();
  vyx_test::LogCapture cap;
  test::install_file(VYX_PEER_BINARY, tmp_.path() / "copy");
  PeerProcess peer(tmp_.path() / "copy", listener_->path());
  auto client = peer.connect();
  int s = listener_->accept();
  // The caller learns only yes or no; the reason goes to the log.
  EXPECT_FALSE(authorize_peer(s, "_service", "Corvane"));
  EXPECT_EQ(cap.count_prefix("Rejected unauthorized connection on protected service-scoped IPC channel due to "
                             "executable mismatch: postfix=_service, peer_pid=Some(" +
                             std::to_string(peer.pid()) + "), err=Peer executable path mismatch on ipc channel"),
            1u);
  ::close(s);
}

// A path the peer chose cannot add lines of its own: control characters in
// it are escaped.
TEST_F(ExecutableRule, PeerPathIsEscapedInTheMismatch) {
  // The directory name holds a newline, then text shaped like a log line, then an escape
  // character. Printed raw, it would look like a second entry.
  stdfs::path exe = tmp_.path() / "x\n[2026-01-01 00:00:00.000000 +00:00] INFO forged\x1b" / "service";
  test::install_file(VYX_PEER_BINARY, exe);
  auto r = judge(exe, "_service");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("peer_exe='" + stdfs::canonical(tmp_.path()).string() +
                           "/x\\n[2026-01-01 00:00:00.000000 +00:00] INFO forged\\u{1b}/service'"),
            std::string::npos)
      << r.error();
}

// Mismatches fold like the user rule's rejections: one line per 5 seconds,
// the next carrying the count of those swallowed.
TEST_F(ExecutableRule, MismatchLineIsRateLimited) {
  auto& limiter = executable_rejection_log_limiter();
  // Starts with an empty window and a zero count, whatever earlier tests have logged.
  limiter.reset();
  auto now = std::chrono::steady_clock::now();
  limiter.set_clock([&] { return now; });
  test::install_file(VYX_PEER_BINARY, tmp_.path() / "copy");
  PeerProcess peer(tmp_.path() / "copy", listener_->path());
  vyx_test::LogCapture cap;
  // Each call is a new connection from the same process, so the pid, and with it the prefix
  // counted below, stays the same.
  auto refuse_one = [&] {
    auto client = peer.connect();
    int s = listener_->accept();
    EXPECT_FALSE(authorize_peer(s, "_service", "Corvane"));
    ::close(s);
  };
  // All three fall at one instant: one line is written and two are counted.
  for (int i = 0; i < 3; ++i) refuse_one();
  now += std::chrono::seconds(6);
  refuse_one();
  // The clock refers to the local `now`, so it has to be taken out of the shared limiter before
  // this test returns. The reset then drops the state left by the fake time.
  limiter.set_clock({});
  limiter.reset();
  const std::string prefix = "Rejected unauthorized connection on protected service-scoped IPC channel due to "
                             "executable mismatch: postfix=_service, peer_pid=Some(" + std::to_string(peer.pid()) + ")";
  // Four refusals give two lines: the first, and the one after the 6-second step.
  EXPECT_EQ(cap.count_prefix(prefix), 2u);
  size_t with_count = 0;
  // The quote before the suffix closes the executable's path, so the count must follow the
  // complete message.
  for (const auto& l : cap.lines())
    if (l.message.starts_with(prefix) && l.message.ends_with("' (suppressed 2 similar events)")) ++with_count;
  EXPECT_EQ(with_count, 1u);
}

}  // namespace
}  // namespace corvane::ipc::auth
