#include "vyx_common/rendezvous_server.hpp"

#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace vyx_common {
namespace {

constexpr std::string_view kTarget = "vyx_common::config";

struct LockedText {
  std::shared_mutex lock;
  std::string text;

  std::string get() {
    std::shared_lock lk(lock);
    return text;
  }
  void set(std::string value) {
    std::unique_lock lk(lock);
    text = std::move(value);
  }
};

LockedText& forced_rendezvous_server() {
  static auto* text = new LockedText();
  return *text;
}

LockedText& preset_rendezvous_server() {
  static auto* text = new LockedText();
  return *text;
}

// Latencies of one server test. Its mutex is taken inside the write lock of
// global_config2 (for a log line), never the other way round.
struct LatencyMap {
  std::mutex lock;
  std::map<std::string, int64_t> map;
};

LatencyMap& server_latency_map() {
  static auto* latencies = new LatencyMap();
  return *latencies;
}

}  // namespace

std::vector<std::string> split_server_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece.find('.') != std::string_view::npos) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string append_default_rendezvous_port(std::string server) {
  if (server.find(':') == std::string::npos) server.append(":").append(std::to_string(kDefaultRendezvousPort));
  return server;
}

void set_forced_rendezvous_server(std::string server) { forced_rendezvous_server().set(std::move(server)); }
void set_preset_rendezvous_server(std::string server) { preset_rendezvous_server().set(std::move(server)); }

std::vector<std::string> rendezvous_server_list() {
  if (auto s = forced_rendezvous_server().get(); !s.empty()) return {s};
  if (auto s = config2_option("custom-rendezvous-server"); !s.empty()) return {s};
  if (auto s = preset_rendezvous_server().get(); !s.empty()) return {s};
  // The raw serial: only a list stored by a newer NAT test counts.
  int32_t serial = read_global_config2([](const Config2& c) { return c.serial; });
  if (serial > 3) {
    auto list = split_server_list(config2_option("rendezvous-servers"));
    if (!list.empty()) return list;
  }
  return {std::string(kDefaultRendezvousHost)};
}

std::string rendezvous_server_address() {
  std::string server = forced_rendezvous_server().get();
  if (server.empty()) server = config2_option("custom-rendezvous-server");
  if (server.empty()) server = preset_rendezvous_server().get();
  if (server.empty()) server = read_global_config2([](const Config2& c) { return c.rendezvous_server; });
  if (server.empty()) server = rendezvous_server_list().front();
  return append_default_rendezvous_port(std::move(server));
}

void reset_server_latencies() {
  auto& latencies = server_latency_map();
  std::lock_guard lk(latencies.lock);
  latencies.map = {};
}

int64_t highest_server_latency() {
  auto& latencies = server_latency_map();
  std::lock_guard lk(latencies.lock);
  int64_t highest = 0;
  bool any = false;
  for (const auto& [server, value] : latencies.map) {
    if (!any || value > highest) highest = value;
    any = true;
  }
  return highest;
}

void record_server_latency(std::string host, int64_t latency) {
  auto& latencies = server_latency_map();
  {
    std::lock_guard lk(latencies.lock);
    latencies.map.insert_or_assign(std::move(host), latency);
  }
  std::string fastest;
  {
    std::lock_guard lk(latencies.lock);
    int64_t bound = std::numeric_limits<int64_t>::max();
    for (const auto& [server, value] : latencies.map) {
      if (value > 0 && value < bound) {
        bound = value;
        fastest = server;
      }
    }
  }
  if (fastest.empty()) return;
  auto& g = global_config2();
  std::unique_lock record_lock(g.lock);
  if (g.value.rendezvous_server == fastest) return;
  LOG_DEBUG(kTarget, "Update rendezvous_server in config to {}", fastest);
  {
    std::lock_guard lk(latencies.lock);
    std::string all;
    for (const auto& [server, value] : latencies.map) {
      if (!all.empty()) all += ", ";
      all += fmt::format("({:?}, {})", server, value);
    }
    LOG_DEBUG(kTarget, "{}", "[" + all + "]");
  }
  Config2 next = g.value;
  next.rendezvous_server = std::move(fastest);
  commit_global_config2(g, std::move(next));
}

}  // namespace vyx_common
