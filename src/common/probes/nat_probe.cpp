#include "common/probes/nat_probe.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "common/probes/probe_thread.hpp"
#include "common/probes/probes.hpp"
#include "common/probes/read_message.hpp"
#include "common/text.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_common/process_global.hpp"
#include "vyx_common/rendezvous_envelope.hpp"
#include "vyx_common/rendezvous_server.hpp"
#include "vyx_common/server_address.hpp"
#include "vyx_common/message_stream.hpp"
#include "vyx_common/socket_client.hpp"

namespace corvane::common::probes {

using common::elapsed_text;

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "libcorvane::common";
// The longest pause between two NAT-type tests, in seconds.
constexpr int64_t kMaxBackoffSeconds = 300;

std::atomic<bool>& nat_probe_running_flag() {
  static vyx_common::NoDestructor<std::atomic<bool>> flag{false};
  return *flag;
}

// A copy of the hook lives in this frame for as long as its coroutine runs.
asio::awaitable<void> refresh_proxy_settings() {
  auto hook = probe_hooks().refresh_proxy_settings;
  if (!hook) co_return;
  auto refresh = hook();
  co_await std::move(refresh);
}

// Stores the server list an answer carries: its servers in order, joined
// by ',', and its serial. A list beyond the bounds is dropped whole: a cut
// list stored with the new serial would never be sent again in full.
void store_server_list(const vyx_common::RendezvousServerList& list) {
  size_t longest = 0;
  for (const auto& server : list.servers) longest = std::max(longest, server.size());
  if (list.servers.size() > kMaxListedRendezvousServers || longest > kMaxRendezvousServerTextLength) {
    LOG_WARN(kTarget, "Ignored the rendezvous server list of the answer: {} servers, the longest {} bytes",
             list.servers.size(), longest);
    return;
  }
  std::string joined;
  for (const auto& server : list.servers) {
    if (!joined.empty()) joined += ',';
    joined += server;
  }
  vyx_common::config2_set_option("rendezvous-servers", std::move(joined));
  vyx_common::config2_set_serial(list.serial);
}

// The IP address alone in its standard text form (RFC 5952 for IPv6,
// without a zone).
std::string address_text(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return address.to_string();
}

asio::awaitable<void> probe_into(std::optional<std::expected<bool, std::string>>* out) {
  *out = co_await probe_nat_type();
}

}  // namespace

bool nat_probe_running() { return nat_probe_running_flag().load(); }

std::string_view nat_type_name(int32_t nat_type) {
  switch (nat_type) {
    case vyx_common::ASYMMETRIC:
      return "ASYMMETRIC";
    case vyx_common::SYMMETRIC:
      return "SYMMETRIC";
    default:
      return "UNKNOWN_NAT";
  }
}

asio::awaitable<std::expected<bool, std::string>> probe_nat_type() {
  LOG_INFO(kTarget, "Testing nat ...");
  const auto start = std::chrono::steady_clock::now();
  const std::string first_target = vyx_common::rendezvous_server_address();
  const std::string second_target = vyx_common::offset_port(first_target, -1);
  vyx_common::RendezvousEnvelope query;
  query.set<vyx_common::kNatProbeQueryField>({}).serial = vyx_common::config2_serial();
  std::optional<boost::asio::ip::tcp::endpoint> local;
  int32_t ports[2] = {0, 0};
  for (int index = 0; index < 2; ++index) {
    const std::string target = index == 0 ? first_target : second_target;
    std::optional<vyx_common::MessageStream> stream;
    {
      auto connected = co_await vyx_common::connect_through_proxy(std::string(target), local, kRendezvousConnectTimeoutMs);
      if (!connected) co_return std::unexpected(connected.error().text());
      stream.emplace(std::move(*connected));
      stream->set_max_payload_length(kProbeReplyLimit);
    }
    if (index == 0) {
      // The second connection leaves from the same address and port.
      local = stream->local_address();
      vyx_common::config2_set_option("local-ip-addr", address_text(local->address()));
    }
    auto message = query;
    auto sent = co_await vyx_common::send_proto_message(*stream, std::move(message));
    if (!sent) co_return std::unexpected(sent.error().text());
    auto reply = co_await read_message_within(*stream, std::nullopt);
    // No answer: no second connection.
    if (!reply) break;
    if (const auto* answer = reply->get<vyx_common::kNatProbeAnswerField>()) {
      LOG_DEBUG(kTarget, "Got nat response from {}: port={}", target, answer->port);
      ports[index] = answer->port;
      if (answer->server_list) store_server_list(*answer->server_list);
    }
    // The stream goes here, before the next one opens.
  }
  if (ports[0] <= 0 || ports[1] <= 0) co_return false;
  const int32_t nat_type = ports[0] == ports[1] ? vyx_common::ASYMMETRIC : vyx_common::SYMMETRIC;
  vyx_common::config2_set_nat_type(nat_type);
  LOG_INFO(kTarget, "Tested nat type: {} in {}", nat_type_name(nat_type),
           elapsed_text(std::chrono::steady_clock::now() - start));
  co_return true;
}

void run_nat_probe_rounds() {
  auto& running = nat_probe_running_flag();
  if (running.exchange(true)) return;
  // Only the series that set the flag clears it, also when something
  // throws; a runtime that cannot be built leaves it set, so no further
  // test runs in this process.
  struct Release {
    std::atomic<bool>& flag;
    bool keep = false;
    ~Release() {
      if (!keep) flag.store(false);
    }
  } release{running};
  if (!run_on_own_runtime([] { return refresh_proxy_settings(); })) {
    release.keep = true;
    return;
  }
  if (vyx_common::config2_socks() || vyx_common::config2_option(vyx_common::kAllowWebsocket) == "Y") {
    vyx_common::config2_set_nat_type(vyx_common::SYMMETRIC);
    return;
  }
  int64_t delay = 0;
  for (;;) {
    std::optional<std::expected<bool, std::string>> result;
    if (!run_on_own_runtime([&result] { return probe_into(&result); })) {
      release.keep = true;
      return;
    }
    if (result && !*result) LOG_ERROR(kTarget, "test nat: {}", result->error());
    if (result && *result && **result) break;
    if (vyx_common::config2_nat_type() != 0) break;
    delay = std::min(2 * delay + 1, kMaxBackoffSeconds);
    vyx_common::platform::hooks().sleep(std::chrono::seconds(delay));
  }
}

void nat_probe_thread_main() {
  run_nat_probe_rounds();
  report_thread_ended("nat");
}

}  // namespace corvane::common::probes
