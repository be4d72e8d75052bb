/*
 * Decides which rendezvous server to use and keeps the test results that feed that choice. Two
 * process-wide texts, forced and preset, are weighed against the stored options, and a built-in
 * host is the last resort. record_server_latency puts each measured time into a shared map and
 * writes the fastest server to the global config, where rendezvous_server_address later finds it.
 * Each of these shared values is reached through its own guard.
 */
#include "vyx_common/rendezvous_server.hpp"

#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/process_global.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace vyx_common {
namespace {

constexpr std::string_view kTarget = "vyx_common::config";

using LockedText = Guarded<std::string, std::shared_mutex>;

LockedText& forced_rendezvous_server() {
  static NoDestructor<LockedText> text;
  return *text;
}

LockedText& preset_rendezvous_server() {
  static NoDestructor<LockedText> text;
  return *text;
}

// Latencies of one server test. Its mutex is taken inside the write lock of
// global_config2 (for a log line), never the other way round.
using LatencyMap = Guarded<std::map<std::string, int64_t>>;

LatencyMap& server_latency_map() {
  static NoDestructor<LatencyMap> latencies;
  return *latencies;
}

}  // namespace

std::vector<std::string> split_server_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // A piece without a dot is dropped, which also removes empty ones, and spaces are kept:
    // "a.example,,localhost, b.example" gives "a.example" and " b.example".
    if (piece.find('.') != std::string_view::npos) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Any colon counts as a port already present, so a bare IPv6 address comes back unchanged.
std::string append_default_rendezvous_port(std::string server) {
  if (server.find(':') == std::string::npos) server.append(":").append(std::to_string(kDefaultRendezvousPort));
  return server;
}

void set_forced_rendezvous_server(std::string server) {
  forced_rendezvous_server().with([&](std::string& text) { text = std::move(server); });
}
void set_preset_rendezvous_server(std::string server) {
  preset_rendezvous_server().with([&](std::string& text) { text = std::move(server); });
}

// The first non-empty source wins. The result is never empty, so front() needs no check. The
// forced, custom and preset texts become one entry each and are not split at commas.
std::vector<std::string> rendezvous_server_list() {
  if (auto s = forced_rendezvous_server().snapshot(); !s.empty()) return {s};
  if (auto s = config2_option("custom-rendezvous-server"); !s.empty()) return {s};
  if (auto s = preset_rendezvous_server().snapshot(); !s.empty()) return {s};
  // The raw serial: only a list stored by a newer NAT test counts.
  int32_t serial = read_global_config2([](const Config2& c) { return c.serial; });
  if (serial > 3) {
    auto list = split_server_list(config2_option("rendezvous-servers"));
    if (!list.empty()) return list;
  }
  return {std::string(kDefaultRendezvousHost)};
}

std::string rendezvous_server_address() {
  std::string server = forced_rendezvous_server().snapshot();
  if (server.empty()) server = config2_option("custom-rendezvous-server");
  if (server.empty()) server = preset_rendezvous_server().snapshot();
  // Here the order departs from rendezvous_server_list: the server stored by record_server_latency
  // goes before the stored list.
  if (server.empty()) server = read_global_config2([](const Config2& c) { return c.rendezvous_server; });
  if (server.empty()) server = rendezvous_server_list().front();
  return append_default_rendezvous_port(std::move(server));
}

void reset_server_latencies() {
  server_latency_map().with([](auto& map) { map = {}; });
}

int64_t highest_server_latency() {
  return server_latency_map().read([](const auto& map) {
    int64_t highest = 0;
    bool any = false;
    for (const auto& [server, value] : map) {
      // The flag lets the first value in even when it is negative: a single -1 gives -1, while an
      // empty map gives 0.
      if (!any || value > highest) highest = value;
      any = true;
    }
    return highest;
  });
}

void record_server_latency(std::string host, int64_t latency) {
  auto& latencies = server_latency_map();
  latencies.with([&](auto& map) { map.insert_or_assign(std::move(host), latency); });
  std::string fastest = latencies.read([](const auto& map) {
    std::string out;
    int64_t bound = std::numeric_limits<int64_t>::max();
    for (const auto& [server, value] : map) {
      // Zero and negative latencies cannot win, and a tie keeps the first name in map order: a=40,
      // b=-1, c=25 picks c.
      if (value > 0 && value < bound) {
        bound = value;
        out = server;
      }
    }
    return out;
  });
  if (fastest.empty()) return;
  auto& g = global_config2();
  // Held from the comparison through the commit, so no other writer can change the record in
  // between.
  std::unique_lock record_lock(g.lock);
  if (g.value.rendezvous_server == fastest) return;
  LOG_DEBUG(kTarget, "Update rendezvous_server in config to {}", fastest);
  latencies.read([](const auto& map) {
    std::string all;
    for (const auto& [server, value] : map) {
      if (!all.empty()) all += ", ";
      all += fmt::format("({:?}, {})", server, value);
    }
    LOG_DEBUG(kTarget, "{}", "[" + all + "]");
  });
  Config2 next = g.value;
  next.rendezvous_server = std::move(fastest);
  commit_global_config2(g, std::move(next));
}

}  // namespace vyx_common
