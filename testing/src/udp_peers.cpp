/*
 * Provides two STUN servers on loopback for tests. Coturn runs the real turnserver as a child
 * process in a scratch directory: it picks a port, writes the configuration, spawns the program
 * and sends queries until both the IPv4 and the IPv6 address answer. FakeStun is a thread in the
 * test process that records incoming datagrams and either answers them with one fixed mapped
 * address or stays silent. Its record list is shared under a lock, and stop() joins the thread
 * before it collects what is left in the socket.
 */
#include "vyx_test/udp_peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vyx_test/stun_messages.hpp"
#include "vyx_common/stun.hpp"

// POSIX leaves this declaration to the program; it hands the test's own environment to the child.
extern char** environ;

namespace corvane::test {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A UDP port free on both loopback addresses at the moment of asking.
uint16_t free_udp_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    asio::io_context ctx;
    boost::system::error_code ec;
    udp::socket v6(ctx);
    v6.open(udp::v6(), ec);
    // Port 0 lets the system choose on IPv6, and the same number is then tried on IPv4. If open
    // failed, bind fails as well, so one check of ec covers both.
    v6.bind(udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    if (ec) continue;
    uint16_t port = v6.local_endpoint().port();
    udp::socket v4(ctx);
    v4.open(udp::v4(), ec);
    v4.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return port;
  }
  return 0;
}

// One Binding query with short limits, for the readiness check.
bool answers(const udp::endpoint& server) {
  asio::io_context ctx(1);
  udp::socket s(ctx, udp::endpoint(server.address().is_v6() ? udp::v6() : udp::v4(), 0));
  auto io = std::make_shared<vyx_common::stun::QuerySocket>(std::move(s));
  bool ok = false;
  asio::co_spawn(ctx,
                 vyx_common::stun::binding_query(io, server, {std::chrono::milliseconds(100), std::chrono::milliseconds(500)}),
                 [&](std::exception_ptr, std::expected<udp::endpoint, std::string> r) { ok = r.has_value(); });
  // Returns only when the query has ended, so the handler's references to locals stay valid.
  ctx.run();
  return ok;
}

}  // namespace

Coturn::Coturn() {
  char tmpl[] = "/tmp/vyx-coturn-XXXXXX";
  // mkdtemp writes the final name into tmpl, which is why that is a writable array.
  dir_ = mkdtemp(tmpl);
  // The port is free only at the moment of asking and may be taken before turnserver binds it,
  // hence several attempts with a new port each.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    uint16_t port = free_udp_port();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child starts.
    std::ofstream(dir_ + "/turnserver.conf") << "listening-port=" << port << "\n"
                                             << "listening-ip=127.0.0.1\nlistening-ip=::1\n"
                                             << "stun-only\nno-tls\nno-dtls\nno-tcp\nno-cli\n"
                                             << "relay-threads=1\nsimple-log\n"
                                             << "log-file=" << dir_ << "/turn.log\n"
                                             << "pidfile=" << dir_ << "/turn.pid\n"
                                             << "userdb=" << dir_ << "/turndb\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1, so that stderr goes to the same file as stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string conf = dir_ + "/turnserver.conf";
    const char* argv[] = {"/usr/bin/turnserver", "-c", conf.c_str(), nullptr};
    pid_t pid = -1;
    // Returns an error number directly instead of setting errno. A failure ends the attempts and
    // leaves port_ at 0.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    child_ = Child::adopt(pid);
    udp::endpoint v6(asio::ip::address_v6::loopback(), port), v4(asio::ip::address_v4::loopback(), port);
    // The child is asked first, without waiting, so no query is sent once it is reported as ended.
    bool up = wait_until([&] { return !child_.wait_for(milliseconds(0)) && answers(v6) && answers(v4); },
                         milliseconds(30000), milliseconds(50));
    if (up) {
      port_ = port;
    } else {
      child_.kill_and_reap();
      child_ = Child();
    }
  }
}

Coturn::~Coturn() {
  // The process has to stop before its directory is removed, since its logs and database are kept
  // there.
  if (child_.running()) child_.kill_and_reap(15);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Returns the captured stdout and stderr, not turn.log. A file that cannot be opened gives an
// empty string.
std::string Coturn::log_text() const {
  std::ifstream in(dir_ + "/stdout");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

FakeStun::FakeStun(std::optional<udp::endpoint> mapped) : mapped_(mapped) {
  fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  udp::endpoint local(asio::ip::address_v6::loopback(), 0);
  ::bind(fd_, local.data(), static_cast<socklen_t>(local.size()));
  // getsockname needs the full buffer size going in and returns the real address length, which
  // resize() then stores in the endpoint.
  socklen_t len = static_cast<socklen_t>(local.capacity());
  ::getsockname(fd_, local.data(), &len);
  local.resize(len);
  port_ = local.port();
  thread_ = std::thread([this] { serve(); });
}

void FakeStun::serve() {
  std::vector<uint8_t> buf(1500);
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    udp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    // poll can report a datagram that the kernel then discards; without MSG_DONTWAIT the thread
    // would block here and miss the stop request.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, from.data(), &len);
    if (n < 0) continue;
    from.resize(len);
    std::vector<uint8_t> got(buf.begin(), buf.begin() + n);
    if (mapped_) {
      // The answer leaves before the datagram is recorded, so a client that has its answer cannot
      // yet count on the record.
      auto answer = vyx_test::stun::answer_to(got, *mapped_);
      ::sendto(fd_, answer.data(), answer.size(), 0, from.data(), static_cast<socklen_t>(from.size()));
    }
    std::lock_guard lk(lock_);
    received_.push_back(std::move(got));
  }
}

std::vector<std::vector<uint8_t>> FakeStun::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  std::vector<uint8_t> buf(1500);
  // Collects datagrams that arrived after the thread's last read; they are recorded but not
  // answered. A length of 0 is a valid empty datagram, so only a negative result ends the loop.
  ssize_t n;
  while ((n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0) received_.emplace_back(buf.begin(), buf.begin() + n);
  std::lock_guard lk(lock_);
  return received_;
}

// The thread uses fd_, so it must be joined before the descriptor is closed.
FakeStun::~FakeStun() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane::test
