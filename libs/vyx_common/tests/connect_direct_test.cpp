// The socket-address operations of the connect layer, on loopback only. The
// wildcard-DNS names are answered by a hosts file of the test's own, inside
// network and mount namespaces of their own, so no look-up leaves the
// machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "vyx_common/socket_client.hpp"
#include "vyx_test/net_test_support.hpp"
#include "vyx_test/process_tools.hpp"

namespace vyx_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::Listener;
using test::run_sync;

// A connection made without a local address and one bound to a given address must both succeed
// over IPv4 and IPv6, and a closed port must give an error naming the endpoint.
TEST(ConnectDirect, ConnectsToTheGivenAddressOnly) {
  asio::io_context ctx;
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto address = asio::ip::make_address(host);
    Listener listener(address);
    auto stream = run_sync(ctx, connect_direct(listener.endpoint, std::nullopt, 5000));
    ASSERT_TRUE(stream) << host << ": " << stream.error().text();
    EXPECT_EQ(stream->local_address().address(), address) << host;
    EXPECT_NE(stream->local_address().port(), 0) << host;
    tcp::endpoint peer;
    // The address the listener sees must equal the stream's own local address, which shows that
    // the stream reached this listener.
    listener.accept(&peer);
    EXPECT_EQ(peer, stream->local_address()) << host;

    // Bound to the local address given.
    auto bound = run_sync(ctx, connect_direct(listener.endpoint, tcp::endpoint(address, 0), 5000));
    ASSERT_TRUE(bound) << host << ": " << bound.error().text();
    // Port 0 lets the system choose the local port, so only the address can be compared.
    EXPECT_EQ(bound->local_address().address(), address) << host;
  }

  for (const char* host : {"127.0.0.1", "::1"}) {
    tcp::endpoint closed;
    {
      // The listener lives just long enough to obtain a port. Leaving the block closes it, so
      // nothing is listening when the connection is tried.
      Listener gone(asio::ip::make_address(host));
      closed = gone.endpoint;
    }
    auto stream = run_sync(ctx, connect_direct(closed, std::nullopt, 5000));
    ASSERT_FALSE(stream) << host;
    // An IPv6 address is bracketed in the message to keep its colons apart from the port.
    std::string text = closed.address().is_v6() ? "[::1]:" : "127.0.0.1:";
    EXPECT_EQ(stream.error().text(), "Failed to connect to " + text + std::to_string(closed.port()));
  }
}

// In the child: a mount namespace of its own with `hosts` over /etc/hosts.
std::string use_hosts_file(const std::string& hosts) {
  // The mount namespace has to be split off first; otherwise the next two mounts would change the
  // machine's own /etc/hosts. Each failing step returns its reason, and an empty string means
  // success.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // Private first, so the bind mount stays in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + std::strerror(errno);
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind /etc/hosts: ") + std::strerror(errno);
  return "";
}

TEST(WildcardDns, TakesTheFirstIpv6AddressOfTheAnswer) {
  const std::string domain(kWildcardDnsDomain);
  // mkstemp overwrites the X characters with the name it picks, so this must be a writable array.
  char tmpl[] = "/tmp/vyx-hosts-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string hosts = tmpl;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child reads it. The first name has an IPv4 entry ahead of ::1, the second has IPv4 only.
  std::ofstream(hosts) << "127.0.0.2 127.0.0.1." << domain << "\n::1 127.0.0.1." << domain << "\n"
                       << "127.0.0.2 127.0.0.2." << domain << "\n";

  auto report = corvane::test::run_in_own_network(
      {},
      [&]() -> std::string {
        // A set-up failure becomes the report itself, so the comparison at the end shows its
        // reason.
        if (auto failed = use_hosts_file(hosts); !failed.empty()) return failed;
        asio::io_context ctx;
        std::string out;
        for (const char* target : {"127.0.0.1", "127.0.0.2"}) {
          auto got = run_sync(ctx, ipv6_via_wildcard_dns(tcp::endpoint(asio::ip::make_address(target), 21116)));
          std::string text;
          if (got) {
            text = got->address().to_string() + " " + std::to_string(got->port());
          } else {
            text = got.error().text();
          }
          out += text + "\n";
        }
        return out;
      },
      std::chrono::seconds(30));
  ::unlink(hosts.c_str());
  // The hosts file is already removed at this point, so a failing assertion leaves nothing behind.
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, "::1 21116\nFailed to get ipv6 from " + domain + "\n");
}

}  // namespace
}  // namespace vyx_common
