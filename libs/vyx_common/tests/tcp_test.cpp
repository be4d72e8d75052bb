/*
 * Checks, on real loopback sockets, how bound TCP sockets are made and connected, and how
 * deadlines are computed. new_bound_tcp_socket returns an owned descriptor, which
 * connect_tcp_socket takes over and turns into a connected socket or an error before its deadline.
 * The tests ask the kernel for options and addresses instead of relying on what the calls report,
 * and compare descriptor counts around failures to find leaks. Error texts carry Linux error
 * numbers.
 */
#include "vyx_common/tcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include "vyx_test/net_test_support.hpp"

namespace vyx_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::Listener;
using test::open_descriptor_count;
using test::run_sync;

// Gives -1 on failure, which equals none of the values the tests expect, so a failed query fails
// the comparison.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// Offers the endpoint's full capacity, enough for IPv6, then resize() cuts it to the length the
// kernel wrote, which depends on the family.
tcp::endpoint local_of(int fd) {
  tcp::endpoint e;
  socklen_t len = static_cast<socklen_t>(e.capacity());
  ::getsockname(fd, e.data(), &len);
  e.resize(len);
  return e;
}

TEST(TcpSocketFactory, BoundSocketHasTheFamilyAndOptionsOfItsLocalAddress) {
  struct Case {
    const char* label;
    tcp::endpoint local;
    int family;
  } cases[] = {
      {"IPv4 loopback", {asio::ip::make_address("127.0.0.1"), 0}, AF_INET},
      {"IPv6 loopback", {asio::ip::make_address("::1"), 0}, AF_INET6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto fd = new_bound_tcp_socket(c.local);
    ASSERT_TRUE(fd) << fd.error().text();
    EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_DOMAIN), c.family);
    EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
    // Asio's asynchronous operations need a non-blocking descriptor; close-on-exec keeps it out of
    // programs this process starts.
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_REUSEPORT), 1);
    auto bound = local_of(fd->get());
    EXPECT_EQ(bound.address(), c.local.address());
    // Port 0 in the request lets the kernel choose, so a non-zero port shows that the bind took
    // place.
    EXPECT_NE(bound.port(), 0);
  }
}

// Linux allows this only if both sockets set SO_REUSEPORT before they bind, so the option has to
// be set inside the factory and not afterwards.
TEST(TcpSocketFactory, TwoSocketsBindTheSameAddressAndPort) {
  auto first = new_bound_tcp_socket({asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(first);
  auto taken = local_of(first->get());
  auto second = new_bound_tcp_socket(taken);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(local_of(second->get()), taken);
}

// The NAT-type probe's shape: connect to one server, close, then connect to
// another from the same local address and port.
TEST(TcpSocketFactory, SecondConnectionReusesTheLocalPortOfOneJustClosed) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto address = asio::ip::make_address(host);
    // Two servers, so that the second connection has a different remote port and does not collide
    // with the remains of the first, which shares its local address and port.
    Listener first_server(address), second_server(address);
    asio::io_context ctx;

    auto first = new_bound_tcp_socket({address, 0});
    ASSERT_TRUE(first);
    auto connected = run_sync(ctx, connect_tcp_socket(std::move(*first), first_server.endpoint, deadline_after_ms(10000)));
    ASSERT_TRUE(connected) << connected.error().text();
    // Taken before close(), since a closed socket has no local endpoint to ask for.
    tcp::endpoint local = connected->local_endpoint();
    tcp::endpoint seen_by_first;
    auto accepted_first = first_server.accept(&seen_by_first);
    // Closing first leaves the kernel holding the connection's state on this port for a while; the
    // reuse options let the next bind succeed all the same.
    connected->close();

    auto second = new_bound_tcp_socket(local);
    ASSERT_TRUE(second) << second.error().text();
    auto reconnected = run_sync(ctx, connect_tcp_socket(std::move(*second), second_server.endpoint, deadline_after_ms(10000)));
    ASSERT_TRUE(reconnected) << reconnected.error().text();
    tcp::endpoint seen_by_second;
    auto accepted_second = second_server.accept(&seen_by_second);

    // The servers' view of the client decides: both have to see the same address and port.
    EXPECT_EQ(seen_by_first, local);
    EXPECT_EQ(seen_by_second, local);
  }
}

TEST(TcpSocketFactory, FailuresReturnTheSystemErrorAndLeaveNoDescriptor) {
  Listener occupied(asio::ip::make_address("127.0.0.1"));
  struct Case {
    const char* label;
    tcp::endpoint local;
    const char* text;
  } cases[] = {
      {"port held by a listener without reuse", occupied.endpoint, "Address already in use (os error 98)"},
      {"address of no interface of this host", {asio::ip::make_address("192.0.2.1"), 0},
       "Cannot assign requested address (os error 99)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken anew for each case; an equal count after the failure shows that the socket opened
    // before the failed bind was closed again.
    int before = open_descriptor_count();
    auto fd = new_bound_tcp_socket(c.local);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().text(), c.text);
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

TEST(TcpSocketFactory, SocketCreationFailureIsReported) {
  // With every descriptor below the limit in use, the socket itself fails.
  // Nothing but the call itself runs under the limit (the sanitizers need
  // descriptors of their own to check a call into a library).
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  // open() returns the lowest free number, and the limit is one above the highest number allowed.
  // If 0 to 6 are in use, this gives 7, and a limit of 7 leaves no number for a new socket.
  int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Only the soft limit is lowered, so the process may raise it again.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto fd = new_bound_tcp_socket(local);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Checked after the limit is restored, because a failed assertion returns from the test and
  // would leave the limit in force for later ones.
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text(), "Too many open files (os error 24)");
}

TEST(TcpSocketFactory, ConnectToAClosedPortIsRefused) {
  asio::io_context ctx;
  tcp::endpoint closed_port;
  {
    // Takes a port and gives it up at the end of the scope, which yields a port that nobody
    // listens on.
    Listener gone(asio::ip::make_address("127.0.0.1"));
    closed_port = gone.endpoint;
  }
  tcp::socket reactor_opened(ctx);  // the runtime's own descriptors are not the connect's
  int before = open_descriptor_count();
  auto fd = new_bound_tcp_socket({asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(fd);
  auto connected = run_sync(ctx, connect_tcp_socket(std::move(*fd), closed_port, deadline_after_ms(10000)));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "Connection refused (os error 111)");
  // The descriptor was moved into the connect, so the failed connect has to close it.
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(Deadlines, TimeOutBeyondTheClockIsCappedAtThirtyYears) {
  auto now = std::chrono::steady_clock::now();
  // This many milliseconds would overflow a clock that counts nanoseconds in 64 bits, so the cap
  // has to apply before the conversion.
  auto capped = deadline_after_ms(UINT64_MAX);
  // `now` was read before the call, so the distance is at least the cap; the hour below allows for
  // the time in between.
  EXPECT_GE(capped - now, kDeadlineCap);
  EXPECT_LT(capped - now, kDeadlineCap + std::chrono::hours(1));
  auto soon = deadline_after_ms(1500);
  EXPECT_LT(soon - now, std::chrono::seconds(60));
  EXPECT_EQ(deadline_elapsed().text(), "deadline has elapsed");
  EXPECT_TRUE(is_deadline_elapsed(deadline_elapsed()));
}

}  // namespace
}  // namespace vyx_common
