/*
 * Measures how long connecting to each configured server takes. The thread body runs the list
 * probe on its own runtime; that probe starts one task per server, and each task records its own
 * result. The tasks share only a countdown and a timer that wakes the waiting probe.
 */
#include "common/probes/rendezvous_latency.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "common/probes/probes.hpp"
#include "common/probes/probe_thread.hpp"
#include "vyx_common/process_global.hpp"
#include "vyx_common/rendezvous_server.hpp"
#include "vyx_common/server_socket.hpp"
#include "vyx_common/websocket_connect.hpp"

namespace corvane::common::probes {
namespace {

namespace asio = boost::asio;

// Atomic, so the setter may be called while probe tasks on another thread read it.
std::atomic<uint64_t>& timeout_setting() {
  static vyx_common::NoDestructor<std::atomic<uint64_t>> t{kRendezvousConnectTimeoutMs};
  return *t;
}

}  // namespace

uint64_t rendezvous_test_timeout_ms() { return timeout_setting().load(); }
void set_rendezvous_test_timeout_ms(uint64_t timeout_ms) { timeout_setting().store(timeout_ms); }

asio::awaitable<void> probe_one_rendezvous_server(std::string server) {
  const auto start = std::chrono::steady_clock::now();
  std::string address = vyx_common::with_default_rendezvous_port(server);
  bool connected = false;
  {
    // Closed at once when it goes out of scope: nothing sent or received.
    auto stream = co_await vyx_common::connect_server_socket(std::move(address), rendezvous_test_timeout_ms());
    connected = stream.has_value();
  }
  // Stays at -1 on failure; a connection made in under a microsecond gives 0, so the two remain
  // distinct.
  int64_t latency = -1;
  if (connected) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    latency = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }
  // Recorded under the name as configured, not under the address with the default port filled in.
  vyx_common::record_server_latency(std::move(server), latency);
}

asio::awaitable<void> probe_rendezvous_servers() {
  auto servers = vyx_common::rendezvous_server_list();
  if (servers.size() < 2) co_return;
  auto ex = co_await asio::this_coro::executor;
  struct Join {
    explicit Join(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    size_t left = 0;
  };
  auto join = std::make_shared<Join>(ex);
  // Set before any task starts, so no completion can bring the count down to zero early.
  join->left = servers.size();
  for (auto& server : servers) {
    // A task that ends abnormally counts as ended.
    asio::co_spawn(ex, probe_one_rendezvous_server(std::move(server)), [join](std::exception_ptr) {
      --join->left;
      join->wake.cancel();
    });
  }
  // The timer never expires by itself: each finished task cancels it, and the loop checks the
  // count again. With three servers the count goes 3, 2, 1, 0. The aborted wait lands in ec
  // instead of throwing.
  while (join->left > 0) {
    join->wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await join->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  vyx_common::reset_server_latencies();
}

void rendezvous_test_thread_main() {
  run_on_own_runtime([] { return probe_rendezvous_servers(); });
  report_thread_ended("rendezvous-test");
}

}  // namespace corvane::common::probes
