/*
 * Finds the machine's public IPv6 address and keeps it in a process-wide slot. A run must first
 * pass claim_run, then local_check stores the system's own source address if it is global, and
 * stun_ipv6_task races one query per configured server. The STUN step comes last, so its answer
 * replaces the local one, while a failing step leaves the stored address as it was. Slot and
 * settings each have their own mutex and are read by copy, so no lock is held during network work.
 */
#include "common/probes/public_ipv6.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/probes/probe_thread.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_common/process_global.hpp"
#include "vyx_common/unique_fd.hpp"

#ifndef VYX_STUN_SERVERS
#define VYX_STUN_SERVERS "stun1.corvane.example:19302,stun2.corvane.example:3478,stun3.corvane.example:3478"
#endif

namespace corvane::common::probes {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using vyx_common::stun::QuerySocket;
using vyx_common::UniqueFd;
using Answer = std::pair<std::string, udp::endpoint>;

constexpr std::string_view kTarget = "libcorvane::common";
// Real work at most once in this long.
constexpr auto kMinRunSpacing = std::chrono::seconds(60);

// Empty pieces are dropped: "a,,b" gives "a" and "b", and an empty text gives an empty list. At
// the last piece comma becomes size(), so start ends at size() + 1 and the loop stops.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The lock guards both the server list and the timing, which setters may change while a probe
// thread reads them.
struct Settings {
  std::mutex lock;
  std::vector<std::string> servers = split_commas(VYX_STUN_SERVERS);
  vyx_common::stun::Timing timing;
};

Settings& settings() {
  static vyx_common::NoDestructor<Settings> s;
  return *s;
}

// The lock guards both fields. last_run is empty until a run has been claimed, and then the
// spacing test is skipped.
struct Slot {
  std::mutex lock;
  std::optional<udp::endpoint> address;
  std::optional<std::chrono::steady_clock::time_point> last_run;
};

Slot& public_ipv6_slot() {
  static vyx_common::NoDestructor<Slot> s;
  return *s;
}

void store_address(udp::endpoint address) {
  // The slot holds an address, not a reachable endpoint, so the port is cleared here whatever the
  // caller passes.
  address.port(0);
  auto& slot = public_ipv6_slot();
  std::lock_guard lk(slot.lock);
  slot.address = address;
}

std::string endpoint_text(const udp::endpoint& e) {
  std::ostringstream out;
  out << e;
  return out.str();
}

// Claims a run: the test and the record are two separate holds of the lock,
// and the instant is recorded before any network activity.
bool claim_run() {
  auto& slot = public_ipv6_slot();
  {
    std::lock_guard lk(slot.lock);
    if (slot.last_run) {
      // The cast cuts to whole seconds: 59.9 s counts as 59 and is refused, 60.0 s passes. A
      // refusal leaves last_run alone, so repeated calls do not prolong the wait, but a claimed
      // run that later fails still uses up its 60 seconds.
      auto since = std::chrono::duration_cast<std::chrono::seconds>(vyx_common::platform::hooks().steady_now() -
                                                                    *slot.last_run);
      if (since < kMinRunSpacing) return false;
    }
  }
  auto now = vyx_common::platform::hooks().steady_now();
  std::lock_guard lk(slot.lock);
  slot.last_run = now;
  return true;
}

std::expected<udp::socket, std::string> open_bound_socket(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  udp::socket s(ex);
  s.open(udp::v6(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) return std::unexpected(vyx_common::stun::os_error_text(ec));
  return s;
}

// Which source address the system would use towards the first server; a
// connected UDP socket sends nothing.
std::expected<udp::endpoint, std::string> local_source_address() {
  UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(vyx_common::stun::os_error_text(errno));
  udp::endpoint any(asio::ip::address_v6::any(), 0);
  if (::bind(s.get(), any.data(), static_cast<socklen_t>(any.size())) != 0)
    return std::unexpected(vyx_common::stun::os_error_text(errno));
  auto servers = stun_ipv6_servers();
  if (servers.empty()) return std::unexpected(std::string("no STUN server configured"));
  auto server = resolve_stun_ipv6(servers.front());
  if (!server) return std::unexpected(server.error());
  // Connecting makes the kernel choose a route and with it the source address, which getsockname
  // then reads back.
  if (::connect(s.get(), server->data(), static_cast<socklen_t>(server->size())) != 0)
    return std::unexpected(vyx_common::stun::os_error_text(errno));
  udp::endpoint local;
  // len goes in as the room available and comes back as the size written; resize then gives the
  // endpoint that size.
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(s.get(), local.data(), &len) != 0) return std::unexpected(vyx_common::stun::os_error_text(errno));
  local.resize(len);
  return local;
}

// 2000::/3: the first three bits are 001.
bool is_global_unicast(const udp::endpoint& e) {
  // The mask 0xe0 keeps the top three bits: first bytes 0x20 to 0x3f give 0x20 and pass, while
  // link-local 0xfe and unique local 0xfd give 0xe0 and fail.
  return e.address().is_v6() && (e.address().to_v6().to_bytes()[0] & 0xe0) == 0x20;
}

void local_check() {
  auto local = local_source_address();
  if (!local) {
    LOG_WARN(kTarget, "Failed to bind IPv6 socket: {}", local.error());
    return;
  }
  if (!is_global_unicast(*local)) return;
  // store_address clears the port of its own copy only; this one is for the log line.
  local->port(0);
  store_address(*local);
  LOG_DEBUG(kTarget, "Found public IPv6 address locally: {}", endpoint_text(*local));
}

vyx_common::stun::Timing query_timing() {
  auto& s = settings();
  std::lock_guard lk(s.lock);
  return s.timing;
}

asio::awaitable<std::expected<Answer, std::string>> query_on(std::shared_ptr<QuerySocket> io, std::string server) {
  // The lookup is synchronous and holds up the whole runtime thread, so the lookups of racing
  // queries run one after another.
  auto address = resolve_stun_ipv6(server);
  if (!address) co_return std::unexpected(address.error());
  auto mapped = co_await vyx_common::stun::binding_query(io, *address, query_timing());
  if (!mapped) co_return std::unexpected(mapped.error());
  if (!mapped->address().is_v6())
    co_return std::unexpected("STUN server returned non-IPv6 address: " + endpoint_text(*mapped));
  co_return Answer{std::move(server), *mapped};
}

// The three queries at once: the first success wins and the others are
// abandoned with their sockets closed; when all fail, the last error counts.
asio::awaitable<std::expected<Answer, std::string>> race_queries() {
  auto ex = co_await asio::this_coro::executor;
  auto servers = stun_ipv6_servers();
  // Shared by the waiting coroutine and the completion handlers without a lock, which relies on
  // the executor running on a single thread. The timer serves as a wake-up signal, not as a time
  // limit.
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::vector<std::shared_ptr<QuerySocket>> sockets;
    size_t finished = 0;
    std::optional<Answer> winner;
    // This text remains only when the server list is empty; otherwise a failed socket or query
    // overwrites it.
    std::string last_error = "no STUN server configured";
  };
  auto race = std::make_shared<Race>(ex);
  std::vector<bool> open(servers.size(), false);
  for (size_t i = 0; i < servers.size(); ++i) {
    auto sock = open_bound_socket(ex);
    if (sock) {
      race->sockets.push_back(std::make_shared<QuerySocket>(std::move(*sock)));
    } else {
      // The null entry keeps sockets[i] paired with servers[i].
      race->sockets.push_back(nullptr);
      race->last_error = sock.error();
    }
  }
  auto settle = [race] {
    for (auto& s : race->sockets)
      if (s) s->abandon();
  };
  for (size_t i = 0; i < servers.size(); ++i) {
    auto io = race->sockets[i];
    if (!io) {
      // A server without a socket starts no query, so it is counted as finished here; otherwise
      // the wait below would not end.
      ++race->finished;
      continue;
    }
    auto server = servers[i];
    asio::co_spawn(ex, query_on(io, server), [race, io, settle](std::exception_ptr e, std::expected<Answer, std::string> r) {
      ++race->finished;
      // Results of abandoned queries are ignored, so a loser's error cannot replace last_error and
      // a late success cannot replace the winner. A query that ended by exception is only counted.
      if (!e && !io->abandoned) {
        if (r && !race->winner) {
          race->winner = std::move(*r);
          settle();
        } else if (!r) {
          race->last_error = r.error();
        }
      }
      race->wake.cancel();
    });
  }
  // Waits until every query has ended, the abandoned ones included, so
  // none outlives the task.
  while (race->finished < servers.size()) {
    // The timer is set to the end of time, so only cancel() from a completion handler ends the
    // wait. Handlers that ran before the wait began are not missed, since the loop tests finished
    // first. The cancellation arrives in ec instead of being thrown, and the loop then tests
    // again.
    race->wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  race->sockets.clear();
  if (race->winner) co_return std::move(*race->winner);
  co_return std::unexpected(race->last_error);
}

asio::awaitable<void> stun_ipv6_task() {
  auto answer = co_await race_queries();
  if (!answer) {
    LOG_ERROR(kTarget, "Failed to get public IPv6 address: {}", answer.error());
    co_return;
  }
  // Cleared for the log line below, as in local_check.
  answer->second.port(0);
  store_address(answer->second);
  LOG_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", answer->first, endpoint_text(answer->second));
}

}  // namespace

std::vector<std::string> stun_ipv6_servers() {
  auto& s = settings();
  std::lock_guard lk(s.lock);
  return s.servers;
}

void set_stun_ipv6_servers(std::vector<std::string> servers) {
  auto& s = settings();
  std::lock_guard lk(s.lock);
  s.servers = std::move(servers);
}

void set_stun_query_timing(vyx_common::stun::Timing timing) {
  auto& s = settings();
  std::lock_guard lk(s.lock);
  s.timing = timing;
}

std::optional<udp::endpoint> public_ipv6_address() {
  auto& slot = public_ipv6_slot();
  std::lock_guard lk(slot.lock);
  return slot.address;
}

void reset_public_ipv6_slot() {
  auto& slot = public_ipv6_slot();
  std::lock_guard lk(slot.lock);
  slot.address.reset();
  // Without last_run the next claim_run passes at once.
  slot.last_run.reset();
}

std::expected<udp::endpoint, std::string> resolve_stun_ipv6(const std::string& server) {
  // "host:port" or "[v6]:port"; the port after the last ':'.
  std::string host, port;
  // For "[v6]:3478" close is 3, so the host is substr(1, 2), "v6", without brackets, and the port
  // starts at 5, "3478".
  if (server.starts_with('[')) {
    auto close = server.find("]:");
    if (close == std::string::npos) return std::unexpected(std::string("invalid socket address"));
    host = server.substr(1, close - 1);
    port = server.substr(close + 2);
  } else {
    auto colon = server.rfind(':');
    if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address"));
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  uint16_t port_number = 0;
  // The number only validates the text: "65536" overflows uint16_t, "80x" leaves a rest, and both
  // are refused. getaddrinfo gets the original port text, which this check keeps from being a
  // service name.
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (err != std::errc() || end != port.data() + port.size() || port.empty())
    return std::unexpected(std::string("invalid port value"));
  addrinfo hints{};
  // With both families allowed, a host that has only IPv4 addresses passes the lookup and gets the
  // specific "Failed to resolve" error below.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, so that is reported instead of the general
    // resolver text.
    if (rc == EAI_SYSTEM) return std::unexpected(vyx_common::stun::os_error_text(errno));
    return std::unexpected(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  std::optional<udp::endpoint> first;
  for (auto* a = found; a && !first; a = a->ai_next) {
    if (a->ai_family != AF_INET6) continue;
    udp::endpoint e;
    // Copied out because freeaddrinfo releases the list before the endpoint is returned.
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    e.resize(a->ai_addrlen);
    first = e;
  }
  ::freeaddrinfo(found);
  if (!first) return std::unexpected("Failed to resolve STUN ipv6 server address: " + server);
  return *first;
}

// Stands outside the discovery: it neither claims a run nor writes the slot, so the 60-second
// spacing does not apply.
asio::awaitable<std::expected<Answer, std::string>> query_stun_ipv6(std::string server) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = open_bound_socket(ex);
  if (!sock) co_return std::unexpected(sock.error());
  auto io = std::make_shared<QuerySocket>(std::move(*sock));
  co_return co_await query_on(io, std::move(server));
}

asio::awaitable<void> run_public_ipv6_probe() {
  if (!claim_run()) co_return;
  // The STUN queries follow whatever the local check found, even when it already stored an
  // address.
  local_check();
  co_await stun_ipv6_task();
}

void public_ipv6_thread_main() { run_on_own_runtime([] { return run_public_ipv6_probe(); }); }

}  // namespace corvane::common::probes
