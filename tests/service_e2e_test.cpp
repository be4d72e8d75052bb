// The real service binary end to end, as root, in a temporary installation
// with its own HOME and application name: start-up states of the socket
// directory, peer authorisation, and settings synchronisation.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "ipc/messages/data_json.hpp"
#include "ipc/socket.hpp"
#include "service_harness.hpp"
#include "vyx_common/unique_fd.hpp"

namespace corvane {

using vyx_common::UniqueFd;
using ipc::make_unix_address;
using ipc::messages::Box;
using ipc::messages::Data;
using ipc::messages::read_data_from_json;
using ipc::messages::write_data;
namespace data = ipc::messages::data;

namespace {

namespace fs = std::filesystem;
using test::milliseconds;
using test::PeerProcess;
using test::RawSocket;
using test::ServiceInstall;
using test::ServiceProcess;

constexpr std::string_view kSyncRequest = R"({"t":"SyncConfig","c":null})";

// A service that is up, and a sibling client of it.
struct Running {
  ServiceInstall inst;
  ServiceProcess svc{inst};
  fs::path client_exe = inst.install_peer(inst.app());
  PeerProcess client{client_exe, inst.socket_path()};
  Running() { EXPECT_TRUE(test::wait_serving(inst, svc)) << inst.log(); }
};

std::optional<Data> decode(const std::optional<std::string>& payload) {
  if (!payload) return std::nullopt;
  auto d = read_data_from_json(*payload);
  if (!d) return std::nullopt;
  return std::move(*d);
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(ServiceE2E, FreshStartLaysOutDirectorySocketAndPidFile) {
  Running r;
  EXPECT_EQ(test::file_mode(r.inst.socket_dir()), 0711u);
  EXPECT_EQ(test::file_owner(r.inst.socket_dir()), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(r.inst.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(test::file_mode(r.inst.pid_path()), 0600u);
  EXPECT_EQ(test::read_file(r.inst.pid_path()), std::to_string(r.svc.pid()));
  EXPECT_TRUE(r.inst.log_contains("Username: root"));
}

TEST(ServiceE2E, SyncConfigReadAndHandOver) {
  Running r;
  auto s = r.client.connect();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s.send_all(std::string("\x6C") + std::string(kSyncRequest)));
  auto reply = decode(test::read_frame(s));
  ASSERT_TRUE(reply.has_value());
  auto* sync = std::get_if<data::SyncConfig>(&*reply);
  ASSERT_TRUE(sync && sync->value);
  auto pair = *sync->value;
  EXPECT_FALSE(pair.first.id.empty());

  // Hand over a changed pair (an option that needs no restart).
  pair.second.options["enable-abr"] = "N";
  std::string handover = write_data(Data(data::SyncConfig{Box<data::SyncConfigPayload>(pair)}));
  ASSERT_TRUE(test::send_frame(s, handover));
  EXPECT_EQ(test::read_frame(s), std::string(kSyncRequest));

  for (const fs::path& f : {r.inst.config_file(), r.inst.config2_file()}) {
    EXPECT_EQ(test::file_mode(f), 0600u) << f;
  }
  std::string config = test::read_file(r.inst.config_file());
  EXPECT_EQ(config.find("\nid ="), std::string::npos) << config;
  EXPECT_NE(config.find("enc_id = '00"), std::string::npos) << config;
  std::string config2 = test::read_file(r.inst.config2_file());
  EXPECT_NE(config2.find("[options]"), std::string::npos) << config2;
  EXPECT_NE(config2.find("enable-abr = 'N'"), std::string::npos) << config2;
  for (const auto& e : fs::directory_iterator(r.inst.settings_dir()))
    EXPECT_EQ(e.path().extension(), ".toml") << e.path();

  // The same pair again: acknowledged, nothing written, no restart.
  ino_t c1 = inode_of(r.inst.config_file()), c2 = inode_of(r.inst.config2_file());
  ASSERT_TRUE(test::send_frame(s, handover));
  EXPECT_EQ(test::read_frame(s), std::string(kSyncRequest));
  EXPECT_EQ(inode_of(r.inst.config_file()), c1);
  EXPECT_EQ(inode_of(r.inst.config2_file()), c2);
  EXPECT_FALSE(r.inst.log_contains("server restart"));

  // A request on the same connection returns the adopted records.
  ASSERT_TRUE(test::send_frame(s, kSyncRequest));
  auto again = decode(test::read_frame(s));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::get<data::SyncConfig>(*again).value->second.options["enable-abr"], "N");
}

TEST(ServiceE2E, OnlySyncConfigOnTheServiceChannel) {
  Running r;
  auto s = r.client.connect();
  ASSERT_TRUE(test::send_frame(s, R"({"t":"SystemInfo","c":null})"));
  EXPECT_TRUE(s.wait_closed(milliseconds(5000)));
  EXPECT_TRUE(test::wait_until(
      [&] {
        return r.inst.log_contains("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                                   "data_kind=Discriminant(3), peer_uid=Some(0)");
      },
      milliseconds(5000)));

  // Not a message at all: closed without a line.
  auto t = r.client.connect();
  ASSERT_TRUE(test::send_frame(t, "{}"));
  EXPECT_TRUE(t.wait_closed(milliseconds(5000)));
  EXPECT_EQ(r.inst.log_count("Rejected non-sync data"), 1u);

  // An admitted peer that closes at once leaves only the trace line.
  r.client.connect().close();
  EXPECT_TRUE(test::wait_until([&] { return r.inst.log_contains("ipc '_service' connection closed: reset by the peer"); },
                               milliseconds(5000)));
}

TEST(ServiceE2E, UnauthorisedPeersAreRefused) {
  Running r;
  // Another user: refused by the user rule, one line for a burst.
  auto nobody = [&] {
    return test::fork_as_user([path = r.inst.socket_path()] {
      auto s = RawSocket::connect(path);
      if (!s) return 4;
      test::send_frame(s, kSyncRequest);  // the server may have closed already
      return s.wait_closed(milliseconds(5000)) ? 0 : 5;
    });
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nobody().wait_for(milliseconds(10000)), 0);
  EXPECT_TRUE(test::wait_until(
      [&] { return r.inst.log_contains("Rejected unauthorized connection on protected service-scoped IPC channel: "
                                       "postfix=_service, peer_uid=Some(65534), active_uid="); },
      milliseconds(5000)));
  EXPECT_EQ(r.inst.log_count("peer_uid=Some(65534)"), 1u);

  // A copy of the client elsewhere: refused by the executable rule.
  fs::path copy = r.inst.root() / "elsewhere" / r.inst.app();
  test::install_file(VYX_PEER_BINARY, copy);
  PeerProcess stranger(copy, r.inst.socket_path());
  auto s = stranger.connect();
  ASSERT_TRUE(s);
  test::send_frame(s, kSyncRequest);
  EXPECT_TRUE(s.wait_closed(milliseconds(5000)));
  EXPECT_TRUE(test::wait_until(
      [&] {
        return r.inst.log_contains(
            "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
            "postfix=_service, peer_pid=Some(" + std::to_string(stranger.pid()) +
            "), err=Peer executable path mismatch on ipc channel '_service': peer_pid=" +
            std::to_string(stranger.pid()) + ", peer_exe='" + fs::canonical(copy).string() + "', current_exe='" +
            fs::canonical(r.inst.service_binary()).string() + "'");
      },
      milliseconds(5000)))
      << r.inst.log();

  // The sibling named "service" (any case) is admitted.
  PeerProcess sibling(r.inst.install_peer("SERVICE"), r.inst.socket_path());
  auto ok = sibling.connect();
  ASSERT_TRUE(test::send_frame(ok, kSyncRequest));
  EXPECT_TRUE(decode(test::read_frame(ok)).has_value());
}

// Stricter log levels: the account name is not logged (nor looked up), and
// a non-sync message still ends the connection.
TEST(ServiceE2E, StricterLogLevels) {
  for (std::string level : {"warn", "error"}) {
    SCOPED_TRACE(level);
    ServiceInstall inst;
    ServiceProcess svc(inst, {}, {}, {"APP_LOG=" + level});
    ASSERT_TRUE(test::wait_until([&] { return test::read_file(inst.pid_path()) == std::to_string(svc.pid()); },
                                 milliseconds(15000)));
    PeerProcess client(inst.install_peer(inst.app()), inst.socket_path());
    auto s = client.connect();
    ASSERT_TRUE(test::send_frame(s, R"({"t":"SystemInfo","c":null})"));
    EXPECT_TRUE(s.wait_closed(milliseconds(5000)));
    if (level == "warn") {
      EXPECT_TRUE(test::wait_until([&] { return inst.log_contains("Rejected non-sync data"); }, milliseconds(5000)));
    } else {
      EXPECT_FALSE(inst.log_contains("Rejected non-sync data"));
    }
    EXPECT_FALSE(inst.log_contains("Username:"));
    EXPECT_FALSE(inst.log_contains("Started protected ipc service server"));
  }
}

// A second instance finds the first alive (its probe is admitted as the same
// executable, also through links), fails at the bind and leaves it alone.
void expect_second_instance_fails(ServiceInstall::Alias kind) {
  Running r;
  ServiceInstall::Alias k = kind;
  fs::path exe = k == ServiceInstall::Alias::Copy ? r.inst.service_binary() : r.inst.add_alias(k, "alias");
  fs::path home2 = r.inst.root() / "home2";
  fs::create_directories(home2);
  std::string pid_before = test::read_file(r.inst.pid_path());
  ServiceProcess second(r.inst, exe, home2);
  EXPECT_EQ(second.wait_exit(milliseconds(15000)), 0);
  std::string log2 = test::read_file(r.inst.log_file_of(home2));
  EXPECT_NE(log2.find("Failed to start ipc_service server at path " + r.inst.socket_path() +
                      ": Address already in use (os error 98)"),
            std::string::npos)
      << log2;
  EXPECT_NE(log2.find("Failed to start ipc_service: Address already in use (os error 98)"), std::string::npos)
      << log2;
  EXPECT_EQ(test::read_file(r.inst.pid_path()), pid_before);
  EXPECT_FALSE(r.inst.log_contains("Rejected unauthorized"));
  auto s = r.client.connect();
  ASSERT_TRUE(test::send_frame(s, kSyncRequest));
  EXPECT_TRUE(decode(test::read_frame(s)).has_value());
}

TEST(ServiceE2E, SecondInstanceLeavesTheFirstAlone) { expect_second_instance_fails(ServiceInstall::Alias::Copy); }
TEST(ServiceE2E, SymlinkToTheBinaryIsTheSameExecutable) {
  expect_second_instance_fails(ServiceInstall::Alias::Symlink);
}
TEST(ServiceE2E, HardLinkToTheBinaryIsTheSameExecutable) {
  expect_second_instance_fails(ServiceInstall::Alias::HardLink);
}

TEST(ServiceE2E, CodecCheckArgumentReturnsAtOnce) {
  ServiceInstall inst;
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string exe = inst.service_binary().string();
    ::execl(exe.c_str(), exe.c_str(), "--check-hwcodec-config", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto child = test::Child::adopt(pid);
  EXPECT_EQ(child.wait_for(milliseconds(10000)), 0);
  EXPECT_FALSE(fs::exists(inst.socket_dir()));
  EXPECT_FALSE(fs::exists(inst.log_file()));
}

// Out of descriptors: the accept loop pauses instead of spinning, logs one
// rate-limited line, and serves again once descriptors are free.
TEST(ServiceE2E, AcceptBacksOffWhenOutOfDescriptors) {
  // Without a free descriptor the sanitizer runtime cannot check the type of
  // an object it meets for the first time; a silent listener at start makes
  // the service use its timers once before the table is full.
  ServiceInstall inst;
  fs::create_directory(inst.socket_dir());
  ::chmod(inst.socket_dir().c_str(), 0711);
  UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = make_unix_address(inst.socket_path());
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0);
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  ServiceProcess svc(inst);
  ASSERT_TRUE(test::wait_serving(inst, svc)) << inst.log();
  PeerProcess client(inst.install_peer(inst.app()), inst.socket_path());
  struct {
    ServiceInstall& inst;
    ServiceProcess& svc;
    PeerProcess& client;
  } r{inst, svc, client};
  long open_now = test::open_fd_count(r.svc.pid());
  ASSERT_GT(open_now, 0);
  ASSERT_TRUE(test::set_nofile_limit(r.svc.pid(), static_cast<rlim_t>(open_now + 1), 4096));
  std::vector<RawSocket> held;
  for (int i = 0; i < 4; ++i) held.push_back(r.client.connect());
  ASSERT_TRUE(test::wait_until([&] { return r.inst.log_contains("Couldn't get client: Os { code: 24"); },
                               milliseconds(10000)))
      << r.inst.log();
  auto cpu_ticks = [&] {
    std::string stat = test::read_file("/proc/" + std::to_string(r.svc.pid()) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  };
  long before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // A spinning loop would burn about a second of CPU here.
  EXPECT_LT(cpu_ticks() - before, sysconf(_SC_CLK_TCK) / 2);
  // One line per five seconds; a slow machine may see the window roll over.
  size_t lines = r.inst.log_count("Couldn't get client: ");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << r.inst.log();

  ASSERT_TRUE(test::set_nofile_limit(r.svc.pid(), 4096, 4096));
  auto s = r.client.connect();
  ASSERT_TRUE(test::send_frame(s, kSyncRequest));
  EXPECT_TRUE(decode(test::read_frame(s, milliseconds(10000))).has_value()) << r.inst.log();
}

// ---- starting states of the directory and the socket ----

UniqueFd bound_socket(const std::string& path, bool listening) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = make_unix_address(path);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 16), 0);
  }
  return fd;
}

void make_socket_dir(const ServiceInstall& i, mode_t mode = 0711) {
  fs::create_directory(i.socket_dir());
  ::chmod(i.socket_dir().c_str(), mode);
}

// Starts the service on the prepared state; it must serve a sibling client.
void expect_serves(ServiceInstall& inst) {
  ServiceProcess svc(inst);
  ASSERT_TRUE(test::wait_serving(inst, svc)) << inst.log();
  EXPECT_EQ(test::file_mode(inst.socket_dir()), 0711u);
  EXPECT_EQ(test::file_owner(inst.socket_dir()), 0u);
  EXPECT_EQ(test::file_mode(inst.socket_path()), 0666u);
  PeerProcess sibling(inst.install_peer(inst.app()), inst.socket_path());
  auto s = sibling.connect();
  ASSERT_TRUE(test::send_frame(s, kSyncRequest));
  EXPECT_TRUE(decode(test::read_frame(s)).has_value());
}

TEST(ServiceStart, WrongModeIsCorrected) {
  ServiceInstall inst;
  make_socket_dir(inst, 0777);
  test::write_file(inst.pid_path(), "1");
  expect_serves(inst);
}

TEST(ServiceStart, WrongOwnerIsCorrected) {
  ServiceInstall inst;
  make_socket_dir(inst);
  ASSERT_EQ(::chown(inst.socket_dir().c_str(), 65534, 65534), 0);
  expect_serves(inst);
}

TEST(ServiceStart, StaleSocketIsRemoved) {
  ServiceInstall inst;
  make_socket_dir(inst);
  UniqueFd stale = bound_socket(inst.socket_path(), false);
  expect_serves(inst);
}

TEST(ServiceStart, SilentListenerCountsAsDead) {
  ServiceInstall inst;
  make_socket_dir(inst);
  UniqueFd silent = bound_socket(inst.socket_path(), true);
  expect_serves(inst);
}

TEST(ServiceStart, SymlinkAtTheSocketPathIsRemovedNotFollowed) {
  ServiceInstall inst;
  make_socket_dir(inst);
  test::write_file(inst.root() / "target", "keep");
  fs::create_symlink(inst.root() / "target", inst.socket_path());
  expect_serves(inst);
  EXPECT_EQ(test::read_file(inst.root() / "target"), "keep");
}

// What stands at the directory's path and is no directory is removed, never
// followed, and the directory made afresh.
TEST(ServiceStart, DirectorySymlinkIsReplacedNotFollowed) {
  ServiceInstall inst;
  fs::create_directories(inst.root() / "real");
  fs::create_directory_symlink(inst.root() / "real", inst.socket_dir());
  expect_serves(inst);
  EXPECT_TRUE(fs::is_empty(inst.root() / "real"));
  EXPECT_TRUE(inst.log_contains("Removed non-directory at ipc parent dir path: postfix=_service, parent=" +
                                inst.socket_dir() + ", owner_uid=0"));
}

TEST(ServiceStart, DirectoryThatIsAFileIsReplaced) {
  ServiceInstall inst;
  test::write_file(inst.socket_dir(), "x");
  expect_serves(inst);
}

}  // namespace
}  // namespace corvane
