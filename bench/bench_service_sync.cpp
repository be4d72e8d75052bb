// The service's settings read against a raw Unix-socket baseline, measured
// in one run on the same machine:
//   - round trip of a SyncConfig read on an open connection, and a raw
//     ping-pong with the same request and reply sizes;
//   - connect + authorise + first request, and a raw connect + ping-pong;
//   - the p99 of a client's SyncConfig reads while another client hands
//     over changed records in a loop, and without it;
//   - the service's resident memory idle and with 1,000 idle connections.
// The program installs the real service binary in a temporary directory and
// re-runs itself from there as the authorised sibling client (as root). The
// raw baseline runs in a process of its own, as the service does.
//
//   build/bench/bench_service_sync [--benchmark_min_time=0.5]
//
// VYX_BENCH_SERVICE_WRAPPER runs the service under a tool, for instruction
// counts per request (with --benchmark_filter and --benchmark_repetitions=1).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vyx_test/process_tools.hpp"
#include "figures_reporter.hpp"
#include "raw_unix_echo.hpp"
#include "service_harness.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::test::milliseconds;

constexpr std::string_view kSyncRequest = R"({"t":"SyncConfig","c":null})";

struct Env {
  std::string root, app, socket;
  pid_t service = -1;
  size_t request_bytes = 0, reply_bytes = 0;
};
Env g;

std::string framed_request() { return corvane::test::frame_bytes(kSyncRequest); }

// One SyncConfig read; the reply's total size on the wire, 0 on failure.
// Reads whatever has arrived in one call, as the raw client does, so both
// sides pay the same number of system calls.
size_t sync_read(int fd, const std::string& request, std::vector<uint8_t>& buf) {
  if (!bench_raw::write_all(fd, request.data(), request.size())) return 0;
  buf.resize(65536);
  size_t have = 0, need = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    have += static_cast<size_t>(n);
    if (need == 0 && have >= (buf[0] & 3u) + 1) {
      size_t width = (buf[0] & 3u) + 1;
      uint64_t header = 0;
      for (size_t i = 0; i < width; ++i) header |= static_cast<uint64_t>(buf[i]) << (8 * i);
      need = width + (header >> 2);
      if (need > buf.size()) buf.resize(need);
    }
    if (need != 0 && have >= need) return need;
  }
}

void service_round_trip(benchmark::State& state) {
  int fd = bench_raw::connect_unix(g.socket);
  std::string request = framed_request();
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    if (fd < 0 || sync_read(fd, request, buf) == 0) {
      state.SkipWithError("service round trip failed");
      break;
    }
  }
  if (fd >= 0) ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void service_connect_round_trip(benchmark::State& state) {
  std::string request = framed_request();
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    int fd = bench_raw::connect_unix(g.socket);
    if (fd < 0 || sync_read(fd, request, buf) == 0) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("service connect + round trip failed");
      break;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// Started in main while the program has one thread.
bench_raw::RawEchoProcess& raw_server() {
  static bench_raw::RawEchoProcess server("/tmp/vyx-bench-sync-raw-" + std::to_string(::getpid()) + ".sock");
  return server;
}

void raw_round_trip(benchmark::State& state) {
  bench_raw::round_trip_bench(state, raw_server().path(), static_cast<uint32_t>(g.request_bytes),
                              static_cast<uint32_t>(g.reply_bytes));
}

void raw_connect_round_trip(benchmark::State& state) {
  bench_raw::connect_round_trip_bench(state, raw_server().path(), static_cast<uint32_t>(g.request_bytes),
                                      static_cast<uint32_t>(g.reply_bytes));
}

// A hand-over of realistic records (about 1 KB) that differ in both records
// with `seq`.
std::string hand_over_request(int seq) {
  std::string key_pair = "[[";
  for (int i = 0; i < 64; ++i) key_pair += (i ? "," : "") + std::to_string((i * 37 + seq) % 256);
  key_pair += "],[";
  for (int i = 0; i < 32; ++i) key_pair += (i ? "," : "") + std::to_string((i * 91 + 7) % 256);
  key_pair += "]]";
  std::string n = std::to_string(seq);
  std::string payload =
      R"({"t":"SyncConfig","c":[{"id":"234567891","enc_id":"","password":"","salt":"s)" + n +
      R"(","key_pair":)" + key_pair +
      R"(,"key_confirmed":true,"keys_confirmed":{"rs-ny.example.net":true}},{"rendezvous_server":"rs-ny.example.net:21116",)"
      R"("nat_type":1,"serial":3,"unlock_pin":"","trusted_devices":"","socks":null,"options":{"allow-websocket":"N",)"
      R"("approve-mode":"password","custom-rendezvous-server":"rs.example.net","enable-keyboard":"Y",)"
      R"("verification-method":"use-permanent-password","whitelist":"127.0.0.1,::1","seq":")" + n + R"("}}]})";
  return corvane::test::frame_bytes(payload);
}

// Store latency of a hand-over that changes both records (the reply comes
// after both settings files are written), with its p50 and p99.
void service_hand_over(benchmark::State& state) {
  int fd = bench_raw::connect_unix(g.socket);
  std::string requests[2] = {hand_over_request(1), hand_over_request(2)};
  std::vector<uint8_t> buf;
  std::vector<double> us;
  size_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (fd < 0 || sync_read(fd, requests[i++ % 2], buf) == 0) {
      state.SkipWithError("hand-over failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (fd >= 0) ::close(fd);
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}

// p50 and p99 of one client's SyncConfig reads; with `hand_overs`, another
// client hands over records that change both files in a loop meanwhile.
void read_latency(benchmark::State& state, bool hand_overs) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> stored{0};
  std::thread writer;
  if (hand_overs) {
    writer = std::thread([&] {
      int fd = bench_raw::connect_unix(g.socket);
      std::string requests[2] = {hand_over_request(3), hand_over_request(4)};
      std::vector<uint8_t> buf;
      for (size_t i = 0; fd >= 0 && !stop.load(); ++i) {
        if (sync_read(fd, requests[i % 2], buf) == 0) break;
        stored.fetch_add(1);
      }
      if (fd >= 0) ::close(fd);
    });
    // Measure only once hand-overs are under way.
    while (stored.load() < 2) std::this_thread::yield();
  }
  int fd = bench_raw::connect_unix(g.socket);
  std::string request = framed_request();
  std::vector<uint8_t> buf;
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (fd < 0 || sync_read(fd, request, buf) == 0) {
      state.SkipWithError("read failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (fd >= 0) ::close(fd);
  stop = true;
  if (writer.joinable()) writer.join();
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  if (hand_overs) state.counters["hand_overs"] = static_cast<double>(stored.load());
}

void service_read_latency(benchmark::State& state) { read_latency(state, false); }
void service_read_latency_during_hand_overs(benchmark::State& state) { read_latency(state, true); }

// Stage 1: lay out the installation and re-run this program from it.
[[noreturn]] void install_and_reexec(char** argv) {
  char tmpl[] = "/tmp/vyx-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::exit(1);
  std::string root = tmpl;
  std::string app = "vxb" + std::to_string(::getpid());
  fs::path bin = fs::path(root) / "app" / "bin";
  corvane::test::install_file(VYX_SERVICE_BINARY, bin / "service");
  corvane::test::install_file(fs::read_symlink("/proc/self/exe"), bin / app);
  corvane::test::write_file(fs::path(root) / "app" / "Resources" / "custom_.txt",
                            corvane::test::base64("{\"app-name\":\"" + app + "\"}"));
  fs::create_directories(fs::path(root) / "home");
  ::setenv("VYX_BENCH_ROOT", root.c_str(), 1);
  ::setenv("VYX_BENCH_APP", app.c_str(), 1);
  std::string exe = (bin / app).string();
  ::execv(exe.c_str(), argv);
  std::perror("execv");
  std::exit(1);
}

bool start_service() {
  std::string exe = (fs::path(g.root) / "app" / "bin" / "service").string();
  std::string home = "HOME=" + g.root + "/home";
  // e.g. VYX_BENCH_SERVICE_WRAPPER="/usr/bin/valgrind --tool=callgrind
  // --callgrind-out-file=/tmp/service.cg"
  std::vector<std::string> words;
  if (const char* wrapper = std::getenv("VYX_BENCH_SERVICE_WRAPPER")) {
    std::string w;
    for (const char* c = wrapper;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!w.empty()) words.push_back(std::move(w));
        w.clear();
        if (*c == '\0') break;
      } else {
        w += *c;
      }
    }
  }
  words.push_back(exe);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  g.service = ::fork();
  if (g.service == 0) {
    char* envp[] = {home.data(), const_cast<char*>("APP_LOG=warn"), nullptr};
    ::execve(args[0], args.data(), envp);
    ::_exit(127);
  }
  std::string pid_path = g.socket + ".pid";
  return corvane::test::wait_until(
      [&] { return corvane::test::read_file(pid_path) == std::to_string(g.service); }, milliseconds(60000));
}

void stop_service() {
  if (g.service > 0) {
    // A tool around the service writes its figures on SIGTERM.
    ::kill(g.service, std::getenv("VYX_BENCH_SERVICE_WRAPPER") ? SIGTERM : SIGKILL);
    int st;
    ::waitpid(g.service, &st, 0);
  }
  std::error_code ec;
  fs::remove_all("/tmp/" + g.app + "-service", ec);
  fs::remove_all(g.root, ec);
}

// Resident memory of the service idle and with n idle, admitted connections.
void report_memory(int n) {
  long idle = corvane::test::resident_kib(g.service);
  corvane::test::raise_own_nofile_limit(static_cast<rlim_t>(n) + 64);
  corvane::test::set_nofile_limit(g.service, static_cast<rlim_t>(n) + 256, static_cast<rlim_t>(n) + 256);
  std::vector<int> fds;
  std::string request = framed_request();
  std::vector<uint8_t> buf;
  for (int i = 0; i < n; ++i) {
    int fd = bench_raw::connect_unix(g.socket);
    // One read each, so every connection has been admitted and has its task.
    if (fd < 0 || sync_read(fd, request, buf) == 0) {
      std::printf("connection %d failed\n", i);
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  long busy = corvane::test::resident_kib(g.service);
  std::printf("service resident memory: idle %ld KiB, with %zu idle connections %ld KiB (%.1f KiB each)\n", idle,
              fds.size(), busy, fds.empty() ? 0.0 : static_cast<double>(busy - idle) / fds.size());
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("VYX_BENCH_ROOT");
  if (!root) install_and_reexec(argv);
  g.root = root;
  g.app = std::getenv("VYX_BENCH_APP");
  g.socket = "/tmp/" + g.app + "-service/ipc_service";
  if (!start_service()) {
    std::fprintf(stderr, "service did not start\n");
    stop_service();
    return 1;
  }
  int probe = bench_raw::connect_unix(g.socket);
  std::vector<uint8_t> buf;
  // Realistic records first, so every read carries about 1 KB.
  if (probe >= 0) sync_read(probe, hand_over_request(1), buf);
  g.request_bytes = framed_request().size();
  g.reply_bytes = probe >= 0 ? sync_read(probe, framed_request(), buf) : 0;
  if (probe >= 0) ::close(probe);
  if (g.reply_bytes == 0) {
    std::fprintf(stderr, "service did not answer (is this run as root?)\n");
    stop_service();
    return 1;
  }
  std::printf("SyncConfig request %zu bytes, reply %zu bytes on the wire\n", g.request_bytes, g.reply_bytes);

  raw_server();
  // Service and raw figures alternate in shuffled order, three times each,
  // and the ratios take the medians: on a shared machine a run of one alone
  // can land in a quiet or a busy moment. Flags given later override these.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions.data(), interleaving.data()});
  int args_count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&args_count, args.data());
  benchmark::RegisterBenchmark("service/sync_round_trip", service_round_trip);
  benchmark::RegisterBenchmark("raw/round_trip_same_sizes", raw_round_trip);
  benchmark::RegisterBenchmark("service/connect_authorise_first_request", service_connect_round_trip);
  benchmark::RegisterBenchmark("raw/connect_round_trip_same_sizes", raw_connect_round_trip);
  benchmark::RegisterBenchmark("service/throughput_64_clients", service_round_trip)->Threads(64)->UseRealTime();
  benchmark::RegisterBenchmark("raw/throughput_64_clients_same_sizes", raw_round_trip)->Threads(64)->UseRealTime();
  benchmark::RegisterBenchmark("service/hand_over_store", service_hand_over)->UseRealTime();
  benchmark::RegisterBenchmark("service/read_latency", service_read_latency)->UseRealTime();
  benchmark::RegisterBenchmark("service/read_latency_during_hand_overs", service_read_latency_during_hand_overs)
      ->UseRealTime();
  bench_figures::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ns = [&](const char* name) { return reporter.real_ns(name); };
  auto rate = [&](const char* name) { return reporter.counter(name, "items_per_second"); };
  std::printf("\nRatios measured in this run:\n");
  bench_figures::print_ratio("SyncConfig round trip / raw ping-pong", ns("service/sync_round_trip"),
                             ns("raw/round_trip_same_sizes"), "<= 1.1");
  bench_figures::print_ratio("connect + authorise + first request / raw connect + ping-pong",
                             ns("service/connect_authorise_first_request"), ns("raw/connect_round_trip_same_sizes"),
                             "<= 3");
  bench_figures::print_ratio("64-client throughput / raw echo", rate("service/throughput_64_clients"),
                             rate("raw/throughput_64_clients_same_sizes"), ">= 0.85");
  bench_figures::print_ratio("read p99 while another client hands over / read p99 alone",
                             reporter.counter("service/read_latency_during_hand_overs", "p99_us"),
                             reporter.counter("service/read_latency", "p99_us"), "<= 2");
  if (const auto* h = reporter.find("service/hand_over_store"))
    std::printf("hand-over store latency: p50 %.0f us, p99 %.0f us\n", h->counter("p50_us"), h->counter("p99_us"));
  for (const char* name : {"service/read_latency", "service/read_latency_during_hand_overs"}) {
    if (const auto* r = reporter.find(name))
      std::printf("%s: p50 %.0f us, p99 %.0f us\n", name, r->counter("p50_us"), r->counter("p99_us"));
  }
  report_memory(1000);
  stop_service();
  return 0;
}
