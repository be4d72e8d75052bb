// IPC figures measured in one run, as ratios against a raw Unix-socket
// baseline on the same machine: round trip on an open connection, connect +
// first round trip, and throughput with 64 concurrent clients.
//
//   build/bench/bench_ipc_figures [--benchmark_min_time=0.5]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "raw_unix_echo.hpp"

namespace {

std::string raw_socket_path() { return "/tmp/vyx-bench-raw-" + std::to_string(::getpid()) + ".sock"; }

bench_raw::RawEchoServer& raw_server() {
  static bench_raw::RawEchoServer server(raw_socket_path());
  return server;
}

// Round trip of `req` bytes out and `rep` bytes back on one open connection.
void raw_round_trip(benchmark::State& state, uint32_t req, uint32_t rep) {
  bench_raw::round_trip_bench(state, raw_server().path(), req, rep);
}

// A fresh connection and one round trip per iteration.
void raw_connect_round_trip(benchmark::State& state, uint32_t req, uint32_t rep) {
  bench_raw::connect_round_trip_bench(state, raw_server().path(), req, rep);
}

// Collects the runs so that ratios of runs measured in this process can be
// printed after the console table.
class FiguresReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      Figure& f = figures_[run.benchmark_name()];
      f.real_ns = run.GetAdjustedRealTime();
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) f.items_per_second = it->second.value;
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
    }
  }

  struct Figure {
    double real_ns = 0;
    double items_per_second = 0;
    std::map<std::string, double> counters;
  };
  const Figure* find(const std::string& prefix) const {
    for (const auto& [name, f] : figures_)
      if (name.rfind(prefix, 0) == 0) return &f;
    return nullptr;
  }
  const std::map<std::string, Figure>& figures() const { return figures_; }

 private:
  std::map<std::string, Figure> figures_;
};

void register_raw(uint32_t req, uint32_t rep) {
  std::string sizes = std::to_string(req) + "/" + std::to_string(rep);
  benchmark::RegisterBenchmark(("raw/round_trip/" + sizes).c_str(),
                               [=](benchmark::State& s) { raw_round_trip(s, req, rep); });
  benchmark::RegisterBenchmark(("raw/connect_round_trip/" + sizes).c_str(),
                               [=](benchmark::State& s) { raw_connect_round_trip(s, req, rep); });
  benchmark::RegisterBenchmark(("raw/throughput_64_clients/" + sizes).c_str(),
                               [=](benchmark::State& s) { raw_round_trip(s, req, rep); })
      ->Threads(64)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (uint32_t size : {64u, 1024u, 16384u}) register_raw(size, size);
  FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
