/*
 * Hands out one spdlog logger per target name and routes their lines to test sinks and to the log
 * file. Each logger is built with the same two sinks, so init_log can install the file output
 * later and loggers made earlier pick it up. The registry holds the loggers, the sinks and the
 * active filter; whenever the filter or the set of test sinks changes, refresh_levels recomputes
 * the level of every logger. Optionally an AsyncSink sits before the file sink and moves the
 * writing to its own thread.
 */
#include "vyx_common/log.hpp"

#include "log/file_sink.hpp"
#include "log/filter.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_common/process_global.hpp"
#include "vyx_common/utf8.hpp"

#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vyx_common::log {

namespace {

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

// Forwards every line to the test sinks registered at the time.
class TestSinks final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  uint64_t add(TestSink sink) {
    std::lock_guard lk(mutex_);
    // Ids start at 1 and are not reused, so removing an old id can't hit a newer sink.
    sinks_.emplace_back(++last_id_, std::move(sink));
    return last_id_;
  }
  void remove(uint64_t id) {
    std::lock_guard lk(mutex_);
    std::erase_if(sinks_, [id](const auto& s) { return s.first == id; });
  }
  bool empty() {
    std::lock_guard lk(mutex_);
    return sinks_.empty();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = from_spdlog(msg.level);
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    std::string_view message(msg.payload.data(), msg.payload.size());
    // Runs with mutex_ held by base_sink. A test sink must therefore not log through these loggers
    // or add or remove test sinks, as that would lock the same mutex again.
    for (auto& [id, sink] : sinks_) sink(level, target, message);
  }
  void flush_() override {}

 private:
  uint64_t last_id_ = 0;
  std::vector<std::pair<uint64_t, TestSink>> sinks_;
};

// Hands lines to a background writer; at most 50 wait, a full queue makes
// the logging thread wait.
class AsyncSink final : public spdlog::sinks::sink {
 public:
  explicit AsyncSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {
    // Started in the constructor body, when the queue and both condition variables already exist.
    // The thread uses a plain this, so the sink must never be destroyed; OutputSink holds the
    // pointer that keeps it alive.
    std::thread([this] { run(); }).detach();  // lives as long as the process
  }
  void log(const spdlog::details::log_msg& msg) override {
    Owned o;
    o.payload.reserve(200);
    // The payload and logger name in msg are views that may end with the call, so the text is
    // copied. source copies only pointers, so the file name must outlive the queue, as a string
    // literal does.
    o.payload.assign(msg.payload.data(), msg.payload.size());
    o.target.assign(msg.logger_name.data(), msg.logger_name.size());
    o.level = msg.level;
    o.time = msg.time;
    o.source = msg.source;
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return queue_.size() < kQueue; });
    queue_.push_back(std::move(o));
    ready_.notify_one();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  static constexpr size_t kQueue = 50;
  struct Owned {
    std::string payload, target;
    spdlog::level::level_enum level;
    spdlog::log_clock::time_point time;
    spdlog::source_loc source;
  };
  void run() {
    for (;;) {
      Owned o;
      {
        std::unique_lock lk(mu_);
        ready_.wait(lk, [&] { return !queue_.empty(); });
        o = std::move(queue_.front());
        queue_.pop_front();
        // The place is free as soon as the line leaves the queue, before it is written, so 50
        // lines can wait while one more is being written.
        room_.notify_one();
      }
      // Called without mu_, so a slow disk doesn't hold up logging threads while the queue has
      // room. The original time goes along, and the file sink dates and rotates by it.
      inner_->log(spdlog::details::log_msg(o.time, o.source, o.target, o.level, o.payload));
    }
  }
  std::shared_ptr<spdlog::sinks::sink> inner_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Owned> queue_;
};

// The output every logger shares: nothing until init_log installs the file
// sink and the filter, which it then applies per target (the loggers' own
// levels may be lower while a test sink wants every line).
class OutputSink final : public spdlog::sinks::sink {
 public:
  void install(std::shared_ptr<spdlog::sinks::sink> out, LogFilter filter) {
    std::unique_lock lk(mu_);
    out_ = std::move(out);
    filter_ = std::move(filter);
  }
  void log(const spdlog::details::log_msg& msg) override {
    std::shared_lock lk(mu_);
    if (!out_) return;
    // Has to be checked here again: while a test sink is registered the loggers pass everything
    // from trace up, and the file should still get only what the filter allows.
    auto min = filter_.level_for(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    if (min == spdlog::level::off || msg.level < min) return;
    out_->log(msg);
  }
  void flush() override {
    std::shared_lock lk(mu_);
    if (out_) out_->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_mutex mu_;
  std::shared_ptr<spdlog::sinks::sink> out_;
  LogFilter filter_;
};

// Lock order: Registry::mu, then a sink's own lock.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<TestSinks> test_sinks = std::make_shared<TestSinks>();
  std::shared_ptr<OutputSink> output = std::make_shared<OutputSink>();
  std::optional<LogFilter> filter;  // set once logging is up
};

Registry& registry() {
  static NoDestructor<Registry> r;
  return *r;
}

// Caller holds r.mu.
spdlog::level::level_enum level_for(Registry& r, std::string_view name) {
  // A test sink lowers every logger to trace. Without one the filter decides, and before logging
  // is set up everything is off.
  if (!r.test_sinks->empty()) return spdlog::level::trace;
  if (r.filter) return r.filter->level_for(name);
  return spdlog::level::off;
}

void refresh_levels(Registry& r) {
  std::unique_lock lk(r.mu);
  for (auto& [name, lg] : r.loggers) lg->set_level(level_for(r, name));
}

}  // namespace

spdlog::logger& target(std::string_view name) {
  auto& r = registry();
  {
    std::shared_lock lk(r.mu);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  }
  std::unique_lock lk(r.mu);
  // Another thread may have added the name between the two locks, so it is looked up again.
  // Loggers are never erased from the map, which keeps the returned reference valid.
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(name), spdlog::sinks_init_list{r.test_sinks, r.output});
  // Set while r.mu is held, so a change of filter or test sinks can't slip in between and leave
  // the new logger with an outdated level.
  lg->set_level(level_for(r, name));
  auto& ref = *lg;
  r.loggers.emplace(std::string(name), std::move(lg));
  return ref;
}

uint64_t add_test_sink(TestSink sink) {
  auto& r = registry();
  // add gives up the sink's lock before refresh_levels takes r.mu, which keeps the lock order of
  // Registry. The sink is registered first because the new levels depend on it being there.
  uint64_t id = r.test_sinks->add(std::move(sink));
  refresh_levels(r);
  return id;
}

void remove_test_sink(uint64_t id) {
  auto& r = registry();
  r.test_sinks->remove(id);
  refresh_levels(r);
}

namespace {

void set_up(bool async, std::string_view name) {
  std::string dir = log_dir().native();
  if (!name.empty()) {
    // An absolute name replaces the log directory and a relative one is added below it: "/x/log"
    // and "srv" give "/x/log/srv".
    if (name.starts_with('/') || dir.empty()) {
      dir = std::string(name);
    } else {
      if (dir.back() != '/') dir += '/';
      dir += name;
    }
  }
  std::optional<LogFilter> filter;
  // A text that is not valid UTF-8 or fails to parse counts as absent, and the default filter
  // applies.
  if (auto spec = platform::env("APP_LOG"); spec && valid_utf8(*spec)) filter = parse_log_filter(*spec);
  if (!filter) filter = default_log_filter();

  std::string base = std::filesystem::path(platform::hooks().program_arg0()).stem().string();
  auto file = RotatingFileSink::start(dir, base, platform::now());
  // Without a file r.filter stays unset, so the loggers remain off unless a test sink is
  // registered.
  if (!file) return;
  std::shared_ptr<spdlog::sinks::sink> out = file;
  if (async) out = std::make_shared<AsyncSink>(std::move(file));

  auto& r = registry();
  // The output goes in before the levels rise, so lines let through by the new levels already find
  // it. It receives a copy of the filter, which is why this also has to precede the move below.
  r.output->install(std::move(out), *filter);
  {
    std::unique_lock lk(r.mu);
    r.filter = std::move(filter);
  }
  refresh_levels(r);
}

}  // namespace
}  // namespace vyx_common::log

namespace vyx_common {

void init_log(bool async, std::string_view name) {
  // Only the first call has an effect. Later ones ignore their arguments, even if the first could
  // not open its file, and a concurrent caller waits until set_up is done.
  static std::once_flag once;
  std::call_once(once, [&] { log::set_up(async, name); });
}

}  // namespace vyx_common
