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

// A service started with a fault, and a sibling client of it.
struct Faulted {
  ServiceInstall inst;
  ServiceProcess svc;
  PeerProcess client;
  explicit Faulted(const std::string& fault)
      : svc(inst, {}, {}, fault_env(fault)), client(inst.install_peer(inst.app()), inst.socket_path()) {}
  // A connection of the client, non-blocking so that every read and write
  // on it keeps its time limit.
  RawSocket connect() {
    RawSocket s = client.connect();
    if (s) ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
    return s;
  }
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

}  // namespace
}  // namespace corvane
