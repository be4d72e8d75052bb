// The raw Unix-socket baseline alone, at several sizes: round trip on an
// open connection, connect + first round trip, and throughput with 64
// concurrent clients. The service's own figures, measured against this
// baseline in the same run, are in bench_service_sync.
//
//   build/bench/bench_ipc_figures [--benchmark_min_time=0.5]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
