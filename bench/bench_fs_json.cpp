// Reading and writing typical FS frames (MB/s of JSON text).
#include "ipc/messages/fs_command.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace json = vyx_common::json;
using namespace corvane::ipc::messages;
using namespace corvane::ipc::messages::fs_job;

namespace {

// The fixed seed makes the write and both read benchmarks carry the same block.
FS block(std::size_t n) {
  std::mt19937 rng(1);
  json::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return WriteBlock{12, 3, json::SharedBytes(std::move(b)), true};
}

FS new_write(int files) {
  NewWrite w{"/Users/someone/Documents/transfer/", 42, 0, {}, true, 0, 7};
  for (int i = 0; i < files; ++i) {
    w.files.push_back({"folder/sub folder/file-" + std::to_string(i) + ".txt", 1000u + static_cast<unsigned>(i)});
    // Keeps the total in step with the list: 100 files have sizes 1,000 to 1,099 and add 104,950.
    w.total_size += w.files.back().size;
  }
  return w;
}

// The mix of small commands a transfer sends around its blocks.
std::vector<FS> small_commands() {
  return {ReadFile{"/Users/someone/Documents/report.pdf", 42, 0, false, 7, true},
          CheckDigest{42, 0, 1048576, 1700000000, true, false},
          SendConfirmForRead{42, 0, false, 12, 7},
          WriteDone{42, 0},
          CancelRead{42, 7},
          ReadDir{"/Users/someone", false}};
}

std::string text_of(const FS& v) {
  std::string out;
  json::Writer w(out);
  write_fs(v, w);
  return out;
}

// The text must have a content member, since both cuts depend on where it is found.
std::string c_first(const std::string& text) {
  // {"t":"X","c":C} -> {"c":C,"t":"X"}
  std::string_view t(text);
  auto c = t.find(",\"c\":");
  std::string out = "{";
  // For {"t":"X","c":[]}, c is 8 and the size 16: the first cut takes the six characters "c":[]
  // and the second the seven of "t":"X".
  out.append(t.substr(c + 1, t.size() - c - 2)).append(",").append(t.substr(1, c - 1)).append("}");
  return out;
}

void run_write(benchmark::State& state, const std::vector<FS>& values) {
  std::size_t bytes = 0;
  std::string out;
  // Larger frames grow the string during the first pass; clear() then keeps that capacity for
  // later ones.
  out.reserve(128);
  for (auto _ : state) {
    for (const auto& v : values) {
      out.clear();
      json::Writer w(out);
      write_fs(v, w);
      // Adds up what was really written across all iterations, so the total below is not
      // multiplied by the iteration count.
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void run_read(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& t : texts) {
      // Reading moves the reader forward, so each text gets its own.
      json::TextReader r(t);
      auto v = read_fs(r);
      // Marks the benchmark as failed and ends the outer loop after this pass; the remaining texts
      // of the pass are still read.
      if (!v) state.SkipWithError(v.error().message.c_str());
      benchmark::DoNotOptimize(v);
      bytes += t.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Runs before the timed loop, so neither writing the texts nor swapping their members counts
// towards a read figure.
std::vector<std::string> texts(const std::vector<FS>& values, bool content_first) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(content_first ? c_first(text_of(v)) : text_of(v));
  return out;
}

// The braces make a one-element list, so an iteration here is a single frame, while the
// small-command cases handle six.
void BM_WriteBlock64K_Write(benchmark::State& s) { run_write(s, {block(65536)}); }
void BM_WriteBlock64K_Read(benchmark::State& s) { run_read(s, texts({block(65536)}, false)); }
void BM_WriteBlock64K_ReadContentFirst(benchmark::State& s) { run_read(s, texts({block(65536)}, true)); }
void BM_NewWrite100_Write(benchmark::State& s) { run_write(s, {new_write(100)}); }
void BM_NewWrite100_Read(benchmark::State& s) { run_read(s, texts({new_write(100)}, false)); }
void BM_SmallCommands_Write(benchmark::State& s) { run_write(s, small_commands()); }
void BM_SmallCommands_Read(benchmark::State& s) { run_read(s, texts(small_commands(), false)); }
void BM_SmallCommands_ReadContentFirst(benchmark::State& s) { run_read(s, texts(small_commands(), true)); }

}  // namespace

// Registration happens during static initialisation, before the main() that the last line
// supplies.
BENCHMARK(BM_WriteBlock64K_Write);
BENCHMARK(BM_WriteBlock64K_Read);
BENCHMARK(BM_WriteBlock64K_ReadContentFirst);
BENCHMARK(BM_NewWrite100_Write);
BENCHMARK(BM_NewWrite100_Read);
BENCHMARK(BM_SmallCommands_Write);
BENCHMARK(BM_SmallCommands_Read);
BENCHMARK(BM_SmallCommands_ReadContentFirst);

BENCHMARK_MAIN();
