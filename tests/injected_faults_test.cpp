// The real service with one system call made to fail by a preloaded library
// (tests/tools/fault_preload.cpp): the runtime's event queue, the listener's
// and a connection's registration with it, and accept itself. Once the
// listener exists the server never ends; before that a failure ends the
// start cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "served_service.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::milliseconds;
using test::PeerProcess;
using test::RawSocket;
using test::ServiceInstall;
using test::ServiceProcess;

// The environment that preloads the fault library with fault `name`. The
// sanitizer runtime would insist on coming first in the preload order.
std::vector<std::string> fault_env(const std::string& name) {
  const char* asan = ::getenv("ASAN_OPTIONS");
  std::string asan_options = asan ? std::string(asan) + ":" : std::string();
  return {"LD_PRELOAD=" VYX_FAULT_PRELOAD, "VYX_FAULT=" + name,
          "ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0"};
}

// A connection that keeps the time limit of every read and write on it.
RawSocket nonblocking(RawSocket s) {
  if (s) ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
  return s;
}

// A service started with a fault, and a sibling client of it.
struct Faulted {
  ServiceInstall inst;
  ServiceProcess svc;
  PeerProcess client;
  explicit Faulted(const std::string& fault)
      : svc(inst, {}, {}, fault_env(fault)), client(inst.install_peer(inst.app()), inst.socket_path()) {}
  // A connection of the client, non-blocking so that every read and write
  // on it keeps its time limit.
  RawSocket connect() { return nonblocking(client.connect()); }
  bool sync_answered(RawSocket& s) {
    return s && test::send_frame(s, test::kSyncRequest) && test::is_records_reply(test::read_frame(s));
  }
};

TEST(InjectedFaults, ConnectionThatCannotBeRegisteredIsClosedAndServingGoesOn) {
  Faulted f("register_accepted");
  ASSERT_TRUE(test::wait_serving(f.inst, f.svc)) << f.inst.log();
  // The service closes its end (a leaked descriptor would keep it open).
  RawSocket refused = f.connect();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.wait_closed(milliseconds(10000)));
  RawSocket next = f.connect();
  EXPECT_TRUE(f.sync_answered(next)) << f.inst.log();
  EXPECT_TRUE(f.svc.running());
  EXPECT_TRUE(
      f.inst.log_contains(R"(Couldn't get client: Os { code: 28, kind: Other, message: "No space left on device" })"))
      << f.inst.log();
  EXPECT_FALSE(f.inst.log_contains("Failed to start ipc_service"));
}

TEST(InjectedFaults, PersistentAcceptErrorLetsConnectionTasksRun) {
  Faulted f("accept_after_first");
  ASSERT_TRUE(test::wait_serving(f.inst, f.svc)) << f.inst.log();
  // Accepted before the error sets in; every later accept fails at once.
  RawSocket first = f.connect();
  EXPECT_TRUE(f.sync_answered(first)) << f.inst.log();
  EXPECT_TRUE(f.sync_answered(first)) << f.inst.log();
  EXPECT_TRUE(test::wait_until([&] { return f.inst.log_contains("Couldn't get client: Os { code: 71"); },
                               milliseconds(10000)))
      << f.inst.log();
}

TEST(InjectedFaults, ListenerThatCannotBeRegisteredFailsTheStartWithoutASocketFile) {
  ServiceInstall inst;
  ServiceProcess svc(inst, {}, {}, fault_env("register_listener"));
  EXPECT_EQ(svc.wait_exit(milliseconds(15000)), 0);
  const std::string error = "No space left on device (os error 28)";
  EXPECT_TRUE(
      test::log_has_line(inst, "Failed to start ipc_service server at path " + inst.socket_path() + ": " + error))
      << inst.log();
  EXPECT_TRUE(test::log_has_line(inst, "Failed to start ipc_service: " + error)) << inst.log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(inst.socket_path())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(inst.pid_path())));
}

TEST(InjectedFaults, RuntimeWithoutAnEventQueueFailsWhileItIsBuilt) {
  ServiceInstall inst;
  const fs::path err = inst.root() / "stderr";
  ServiceProcess svc(inst, {}, {}, fault_env("epoll_create"), err);
  EXPECT_EQ(svc.wait_exit(milliseconds(15000)), 128 + SIGABRT);
  EXPECT_NE(test::read_file(err).find(
                "Failed building the Runtime: Os { code: 24, kind: Other, message: \"Too many open files\" }\n"),
            std::string::npos)
      << test::read_file(err);
  // Nothing of the server was tried.
  EXPECT_FALSE(inst.log_contains("Failed to start ipc")) << inst.log();
  EXPECT_FALSE(fs::exists(inst.socket_dir()));
}

// Every fsync takes 1.5 s, as on a slow disk, and HOME is fresh.
std::vector<std::string> slow_disk_env() {
  auto env = fault_env("slow_fsync");
  env.push_back("VYX_FAULT_DELAY_MS=1500");
  return env;
}

// Within the limit a second instance's live-server probe gives its answer.
constexpr milliseconds kProbeLimit(1000);
// A start may take the slow stores of the records' first use.
constexpr milliseconds kSlowStart(30000);

// The first use of the records (the id generated, the settings file written)
// is over before the listener exists: the first request, answered from the
// records, waits on no store.
TEST(InjectedFaults, OnASlowDiskTheFirstRequestIsAnsweredAtOnce) {
  ServiceInstall inst;
  ServiceProcess svc(inst, {}, {}, slow_disk_env());
  ASSERT_TRUE(test::wait_serving(inst, svc, kSlowStart)) << inst.log();
  EXPECT_TRUE(fs::exists(inst.config_file()));
  PeerProcess client(inst.install_peer(inst.app()), inst.socket_path());
  RawSocket s = nonblocking(client.connect());
  ASSERT_TRUE(s);
  ASSERT_TRUE(test::send_frame(s, test::kSyncRequest));
  EXPECT_TRUE(test::is_records_reply(test::read_frame(s, kProbeLimit))) << inst.log();
}

// A second instance, started through a link while the first serves, probes
// the first as its first client: the answer comes within the probe's limit,
// so it fails at the bind and exits, and the first keeps its socket (the
// same file) and its pid file.
TEST(InjectedFaults, OnASlowDiskASecondInstanceLeavesTheFirstAlone) {
  ServiceInstall inst;
  ServiceProcess first(inst, {}, {}, slow_disk_env());
  ASSERT_TRUE(test::wait_serving(inst, first, kSlowStart)) << inst.log();
  struct stat socket_before {};
  ASSERT_EQ(::lstat(inst.socket_path().c_str(), &socket_before), 0);
  const std::string pid_before = test::read_file(inst.pid_path());
  const fs::path exe = inst.add_alias(ServiceInstall::Alias::Symlink, "alias");
  const fs::path home2 = inst.root() / "home2";
  fs::create_directories(home2);

  ServiceProcess second(inst, exe, home2, slow_disk_env());
  EXPECT_EQ(second.wait_exit(kSlowStart), 0);
  const std::string log2 = test::read_file(inst.log_file_of(home2));
  EXPECT_NE(log2.find("Failed to start ipc_service server at path " + inst.socket_path() +
                      ": Address already in use (os error 98)"),
            std::string::npos)
      << log2;
  struct stat socket_after {};
  ASSERT_EQ(::lstat(inst.socket_path().c_str(), &socket_after), 0);
  EXPECT_EQ(socket_after.st_dev, socket_before.st_dev);
  EXPECT_EQ(socket_after.st_ino, socket_before.st_ino);
  EXPECT_EQ(test::read_file(inst.pid_path()), pid_before);
  EXPECT_TRUE(first.running());
  PeerProcess client(inst.install_peer(inst.app()), inst.socket_path());
  RawSocket s = nonblocking(client.connect());
  ASSERT_TRUE(s);
  ASSERT_TRUE(test::send_frame(s, test::kSyncRequest));
  EXPECT_TRUE(test::is_records_reply(test::read_frame(s, kProbeLimit))) << inst.log();
}

}  // namespace
}  // namespace corvane
