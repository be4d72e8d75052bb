// Reading and writing a representative mix of IPC frames: a SyncConfig pair
// with realistic records, small control messages and a Login. nlohmann's
// parse and simdjson's DOM parse of the same texts run beside it as
// yardsticks only (they build a generic tree; ours builds the messages);
// the ratios are printed after the table. The frame cases receive one
// large frame through a TCP message stream over an in-memory byte stream,
// plain and sealed: what the frame codec costs beneath a payload.
//
//   build/bench/bench_data_json [--benchmark_min_time=1]
// VYX_BENCH_ITERATIONS fixes the iteration count (for callgrind).
#include "ipc/messages/data_json.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "figures_reporter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <random>

#include "vyx_common/tcp_message_stream.hpp"

using namespace corvane::ipc::messages;
using tactyl::Key;
using vyx_common::OptionValues;

namespace {

// A fixed seed gives the same bytes on every run; only the low eight bits of each draw are kept.
Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Data sync_config_pair() {
  data::SyncConfigPayload p;
  auto& c = p.first;
  c.id = "1234567890";
  c.enc_id = "00AQf3kR9vLqZ2mXwYp8cN4sT6uB1dE5gH7jK0oP3rS9tU2vW4xY6zA8bC0dE==";
  c.password = "01bY3bCMSbSNQep2J1d9CwKBT5s2PnW6XjUi9dzYKhRmW8rCPjlCWncLAjUR26PKLsm6H5n5Cn";
  c.salt = "m7x2kq9tw4cv8nbh3zp6rjf5sd2ya9e4";
  // Different seeds keep the two parts from sharing a common prefix.
  c.key_pair = vyx_common::KeyPair(random_bytes(64, 1), random_bytes(32, 2));
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs-ny.example.net", true}, {"rs-sg.example.net", false}};
  auto& c2 = p.second;
  c2.rendezvous_server = "rs-ny.example.net:21116";
  c2.nat_type = 1;
  c2.serial = 4;
  c2.unlock_pin = "00AQ7dGhpcyBpcyBhIHNlYWxlZCBwaW4gdGV4dA==";
  c2.trusted_devices = "00AQc2VhbGVkIHRydXN0ZWQgZGV2aWNlIGxpc3QgaW4gYmFzZTY0IHRleHQgZm9ybQ==";
  c2.socks = vyx_common::Socks5Server("127.0.0.1:1080", "user", "secret");
  c2.options = {{"allow-websocket", "N"},
                {"custom-rendezvous-server", "rs-ny.example.net"},
                {"direct-server", "Y"},
                {"enable-keyboard", "Y"},
                {"enable-lan-discovery", "N"},
                {"relay-server", "relay.example.net"},
                {"stop-service", "N"},
                {"verification-method", "use-permanent-password"}};
  return data::SyncConfig{Box<data::SyncConfigPayload>(std::move(p))};
}

Data login() {
  data::Login l;
  l.id = 17;
  l.peer_id = "987654321";
  l.name = "someone";
  l.avatar = "";
  l.authorized = l.keyboard = l.clipboard = l.audio = l.file = true;
  l.port_forward = "";
  return l;
}

// One of each kind a settings client and the other channels exchange.
std::vector<Data> mix() {
  std::vector<Data> v;
  v.push_back(sync_config_pair());
  // A SyncConfig with no payload, beside the full one above, so the mix covers both forms of the
  // same message.
  v.push_back(data::SyncConfig{});
  v.push_back(data::Close{});
  v.push_back(data::Test{});
  v.push_back(data::Mouse{data_mouse::MoveTo{{100, -20}}});
  v.push_back(data::Keyboard{data_keyboard::KeyClick{Key::layout(U'a')}});
  v.push_back(data::Options{OptionValues{{"allow-websocket", "Y"}, {"enable-keyboard", "Y"}}});
  v.push_back(data::ChatMessage{"hello there"});
  v.push_back(login());
  return v;
}

// Turns the mix into JSON before any timing starts. With content_first the two members swap
// places, so a reader meets the content before the tag that names its type.
std::vector<std::string> texts(bool content_first) {
  std::vector<std::string> out;
  for (const auto& d : mix()) {
    std::string t = write_data(d);
    // The tag is written first, so the first match is the outer content member, not one nested in
    // a payload. Messages without a content member keep their text unchanged.
    auto c = t.find(",\"c\":");
    if (content_first && c != std::string::npos) {
      // {"t":"X","c":C} -> {"c":C,"t":"X"}
      std::string_view v(t);
      std::string f;
      f.reserve(t.size());
      // For {"t":"X","c":1}, c is 8 and the size 15: substr(9, 5) takes "c":1 and substr(1, 7)
      // takes "t":"X". The result has the same length as the input, so the reserve above is exact.
      f.append("{").append(v.substr(c + 1, v.size() - c - 2)).append(",").append(v.substr(1, c - 1)).append("}");
      t = std::move(f);
    }
    out.push_back(std::move(t));
  }
  return out;
}

size_t total_bytes(const std::vector<std::string>& t) {
  size_t n = 0;
  for (const auto& s : t) n += s.size();
  return n;
}

// Both amounts are for one iteration, which is a pass over the whole list, and are multiplied here
// by the iteration count.
void finish(benchmark::State& state, size_t bytes, size_t messages) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages));
}

// One iteration reads every text once. The result is destroyed inside the loop, so freeing the
// message is part of the measured cost.
void read_texts(benchmark::State& state, const std::vector<std::string>& t) {
  for (auto _ : state) {
    for (const auto& s : t) {
      auto r = read_data_from_json(s);
      // Ends the program on a rejected text, so an early error return can't pass for a fast read.
      if (!r) std::abort();
      benchmark::DoNotOptimize(r);
    }
  }
  finish(state, total_bytes(t), t.size());
}

void parse_nlohmann(benchmark::State& state, const std::vector<std::string>& t) {
  for (auto _ : state) {
    for (const auto& s : t) {
      // Needs no result check: with its default arguments parse() throws on malformed text.
      auto j = nlohmann::json::parse(s);
      benchmark::DoNotOptimize(j);
    }
  }
  finish(state, total_bytes(t), t.size());
}

void parse_simdjson(benchmark::State& state, const std::vector<std::string>& t) {
  // simdjson needs readable padding past the end of its input. The padded copies are made outside
  // the loop so that copying is not timed, and finish() still counts the unpadded sizes.
  std::vector<simdjson::padded_string> padded(t.begin(), t.end());
  // One parser serves all texts and reuses its buffers. A parsed document lives in the parser's
  // memory and is valid only until the next parse, so doc must not outlive its turn of the loop.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& s : padded) {
      auto doc = parser.parse(s);
      if (doc.error()) std::abort();
      benchmark::DoNotOptimize(doc);
    }
  }
  finish(state, total_bytes(t), t.size());
}

// The temporary vector lives until read_texts() returns, so passing it by reference is sound; the
// same holds for the wrappers below.
void BM_ReadMix(benchmark::State& state) { read_texts(state, texts(false)); }
void BM_ReadMixContentFirst(benchmark::State& state) { read_texts(state, texts(true)); }
void BM_NlohmannParseMix(benchmark::State& state) { parse_nlohmann(state, texts(false)); }
void BM_SimdjsonParseMix(benchmark::State& state) { parse_simdjson(state, texts(false)); }
void BM_ReadSyncConfigPair(benchmark::State& state) { read_texts(state, {write_data(sync_config_pair())}); }
void BM_NlohmannParseSyncConfigPair(benchmark::State& state) {
  parse_nlohmann(state, {write_data(sync_config_pair())});
}
void BM_SimdjsonParseSyncConfigPair(benchmark::State& state) {
  parse_simdjson(state, {write_data(sync_config_pair())});
}

void BM_WriteMix(benchmark::State& state) {
  auto values = mix();
  std::string out;
  out.reserve(4096);
  size_t bytes = 0;
  // Sizes come from one untimed pass, since the values don't change between iterations.
  for (const auto& d : values) bytes += write_data(d).size();
  for (auto _ : state) {
    for (const auto& d : values) {
      // out holds one message at a time and keeps its capacity from one to the next.
      out.clear();
      write_data(out, d);
      benchmark::DoNotOptimize(out.data());
    }
  }
  finish(state, bytes, values.size());
}

// Serves the same encoded frame again and again, at most 64 KiB per read
// (what a loopback socket hands out at a time).
class RepeatingByteStream final : public vyx_common::ByteStream {
 public:
  // The wire must not be empty, because read() takes the position modulo its size.
  explicit RepeatingByteStream(Bytes wire) : wire_(std::move(wire)) {}
  boost::asio::awaitable<std::expected<size_t, vyx_common::IoError>> read(std::span<uint8_t> buf,
                                                                          vyx_common::Deadline) override {
    // Stops at the end of the wire, so one read never joins two copies of the frame. With a wire
    // of 4,100 bytes and a buffer of 3,000, the reads return 3,000 and then 1,100.
    size_t n = std::min({buf.size(), wire_.size() - at_, size_t{64 * 1024}});
    std::memcpy(buf.data(), wire_.data() + at_, n);
    // Wraps to 0 exactly when the last byte has been handed out, which keeps at_ below
    // wire_.size() and the stream without an end.
    at_ = (at_ + n) % wire_.size();
    co_return n;
  }
  boost::asio::awaitable<std::expected<size_t, vyx_common::IoError>> write(std::span<const uint8_t> bytes,
                                                                           vyx_common::Deadline) override {
    // Accepts everything and discards it; the benchmarks only receive.
    co_return bytes.size();
  }
  boost::asio::awaitable<std::expected<void, vyx_common::IoError>> flush(vyx_common::Deadline) override {
    co_return std::expected<void, vyx_common::IoError>{};
  }
  boost::asio::awaitable<std::expected<void, vyx_common::IoError>> shutdown() override {
    co_return std::expected<void, vyx_common::IoError>{};
  }
  boost::asio::awaitable<std::expected<size_t, vyx_common::IoError>> write_vectored(
      std::span<const std::span<const uint8_t>>, vyx_common::Deadline) override {
    co_return 0;
  }
  // Goes with write_vectored() above, which takes no bytes.
  bool supports_vectored_write() const override { return false; }

 private:
  Bytes wire_;
  // Offset in wire_ of the next byte to hand out.
  size_t at_ = 0;
};

// One frame of `size` bytes received per iteration; sealed when `sealed`.
void receive_frame(benchmark::State& state, size_t size, bool sealed) {
  std::array<uint8_t, 32> key_bytes{};
  // The sealing side and the receiving side both build their StreamKey from these bytes, so they
  // must stay the same for both.
  key_bytes.fill(7);
  Bytes payload = random_bytes(size, 3);
  if (sealed) {
    vyx_common::StreamKey sender(key_bytes);
    payload = vyx_common::seal_frame(sender, payload);
  }
  Bytes wire;
  // The frame is sealed and encoded once, before the loop, so only receiving is timed.
  if (!vyx_common::encode_frame(false, payload, wire)) std::abort();
  // One stream serves all iterations, so whatever state it holds carries over from frame to frame.
  vyx_common::TcpMessageStream stream(std::make_unique<RepeatingByteStream>(std::move(wire)), {});
  boost::asio::io_context ctx;
  for (auto _ : state) {
    // Every frame on the wire was sealed with the first sequence number.
    if (sealed) stream.install_key_for_testing(vyx_common::StreamKey(key_bytes));
    bool ok = false;
    // The coroutine refers to locals of this iteration, which is sound because ctx.run() below
    // finishes it before they go out of scope.
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          auto got = co_await stream.read_frame();
          // Checks in turn for an error, for no frame, and for a wrong length. For a sealed frame
          // the length expected is that of the opened payload.
          ok = got && *got && (*got)->size() == size;
          benchmark::DoNotOptimize(got);
        },
        boost::asio::detached);
    // run() leaves the context stopped once its work is done. Without the restart, the next run()
    // would return at once, ok would stay false and the program would abort.
    ctx.restart();
    ctx.run();
    if (!ok) std::abort();
  }
  // Counts payload bytes only, without the header or what sealing adds, so plain and sealed rates
  // compare directly.
  finish(state, size, 1);
}

// The wire is 1,048,576 bytes plus a header, so at 64 KiB per read a frame takes at least 17
// reads.
void BM_ReceiveFrame1MiB(benchmark::State& state) { receive_frame(state, 1 << 20, false); }
void BM_ReceiveSealedFrame1MiB(benchmark::State& state) { receive_frame(state, 1 << 20, true); }
// The whole wire is below the 64 KiB cap, so here only the caller's buffer can split a frame.
void BM_ReceiveFrame4KiB(benchmark::State& state) { receive_frame(state, 4096, false); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* fixed = std::getenv("VYX_BENCH_ITERATIONS");
  // Registered here rather than with BENCHMARK, so the fixed count can be applied to each. The
  // names are also the keys for the ratio lookups below and must match them.
  for (auto [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"BM_ReadMix", BM_ReadMix},
           {"BM_ReadMixContentFirst", BM_ReadMixContentFirst},
           {"BM_NlohmannParseMix", BM_NlohmannParseMix},
           {"BM_SimdjsonParseMix", BM_SimdjsonParseMix},
           {"BM_ReadSyncConfigPair", BM_ReadSyncConfigPair},
           {"BM_NlohmannParseSyncConfigPair", BM_NlohmannParseSyncConfigPair},
           {"BM_SimdjsonParseSyncConfigPair", BM_SimdjsonParseSyncConfigPair},
           {"BM_WriteMix", BM_WriteMix},
           {"BM_ReceiveFrame1MiB", BM_ReceiveFrame1MiB},
           {"BM_ReceiveSealedFrame1MiB", BM_ReceiveSealedFrame1MiB},
           {"BM_ReceiveFrame4KiB", BM_ReceiveFrame4KiB}}) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    // A fixed count replaces the library's time-based choice, so instruction totals from separate
    // runs cover the same work.
    if (fixed) b->Iterations(std::atoll(fixed));
  }
  bench_figures::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Usable only after the run, when the reporter has received the figures.
  auto rate = [&](const char* name) { return reporter.counter(name, "bytes_per_second"); };
  std::printf("\nThroughput ratios (bytes per second):\n");
  // Our rate comes first, so higher is better: 900 MB/s against 1,500 MB/s would be 0.6, within
  // the stated bound.
  bench_figures::print_ratio("read_data_from_json / simdjson DOM parse, frame mix", rate("BM_ReadMix"),
                             rate("BM_SimdjsonParseMix"), ">= 0.5");
  bench_figures::print_ratio("read_data_from_json / simdjson DOM parse, SyncConfig pair",
                             rate("BM_ReadSyncConfigPair"), rate("BM_SimdjsonParseSyncConfigPair"), ">= 0.5");
  bench_figures::print_ratio("read_data_from_json / nlohmann::json::parse, frame mix", rate("BM_ReadMix"),
                             rate("BM_NlohmannParseMix"), "many times");
  return 0;
}
