// Cost of the SyncConfig payload on the IPC channel: writing both records,
// and reading them from the frame text or from a buffered value.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "vyx_common/config_json.hpp"

using namespace vyx_common;

namespace {

// Both records hold fixed values, so runs of the three benchmarks work on the same data.
ConfigPair sample() {
  ConfigPair p;
  p.first.id = "234567891";
  p.first.enc_id = "00" + std::string(64, 'A');
  p.first.password = "01" + std::string(116, 'B');
  p.first.salt = std::string(32, 's');
  p.first.key_pair = KeyPair(std::vector<uint8_t>(64, 200), std::vector<uint8_t>(32, 100));
  p.first.key_confirmed = true;
  p.first.keys_confirmed = {{"rs.example:21116", true}};
  p.second.rendezvous_server = "rs.example:21116";
  p.second.nat_type = 1;
  p.second.serial = 3;
  p.second.trusted_devices = "00" + std::string(400, 'T');
  p.second.socks.emplace("socks5://127.0.0.1:1080", "user", "pw");
  for (int i = 0; i < 20; ++i) {
    // The longest key, "option-19", takes ten bytes with its terminator, so the 20 keys fit uncut
    // and stay distinct.
    char key[16];
    std::snprintf(key, sizeof key, "option-%d", i);
    p.second.options.emplace(key, "Y");
  }
  return p;
}

// Yields the bare two-element array, without the "t" member that BM_WriteSyncConfig puts around
// it, because both readers below take the content alone.
std::string payload_text(const ConfigPair& p) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  write_config(w, p.first);
  write_config2(w, p.second);
  w.end_array();
  return out;
}

void BM_WriteSyncConfig(benchmark::State& state) {
  ConfigPair p = sample();
  std::string out;
  for (auto _ : state) {
    // Keeps the capacity, so after the first iteration the string need not grow again.
    out.clear();
    json::Writer w(out);
    w.begin_object();
    w.key("t");
    w.string("SyncConfig");
    write_data_sync_config(w, &p);
    w.end_object();
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last message here. Each iteration writes the same pair, so its size stands
  // for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteSyncConfig);

void BM_ReadSyncConfigFromText(benchmark::State& state) {
  std::string text = payload_text(sample());
  for (auto _ : state) {
    // A new reader starts each iteration at the front of the text.
    json::TextReader r(text);
    auto p = read_sync_config_from_json(r);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSyncConfigFromText);

void BM_ReadSyncConfigFromBuffer(benchmark::State& state) {
  std::string text = payload_text(sample());
  json::TextReader r(text);
  // Captured once before the loop, so scanning the text is not timed.
  json::Value v = *r.capture();
  for (auto _ : state) {
    auto p = read_sync_config_from_buffer(v);
    benchmark::DoNotOptimize(p);
  }
  // Counts the source text's size, though the loop never touches the text, so the rate compares
  // directly with BM_ReadSyncConfigFromText.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSyncConfigFromBuffer);

}  // namespace

BENCHMARK_MAIN();
