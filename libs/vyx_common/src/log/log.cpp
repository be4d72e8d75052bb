#include "vyx_common/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <map>
#include <shared_mutex>

namespace vyx_common::log {

struct Capture::State {
  mutable std::mutex mu;
  std::vector<CapturedLine> lines;
};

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

// Forwards every line to the captures alive at the time.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void add(std::shared_ptr<Capture::State> s) {
    std::lock_guard lk(mutex_);
    states_.push_back(std::move(s));
  }
  void remove(const Capture::State* s) {
    std::lock_guard lk(mutex_);
    std::erase_if(states_, [s](const auto& p) { return p.get() == s; });
  }
  bool empty() {
    std::lock_guard lk(mutex_);
    return states_.empty();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    CapturedLine line{from_spdlog(msg.level), std::string(msg.logger_name.begin(), msg.logger_name.end()),
                      std::string(msg.payload.begin(), msg.payload.end())};
    for (auto& s : states_) {
      std::lock_guard lk(s->mu);
      s->lines.push_back(line);
    }
  }
  void flush_() override {}

 private:
  std::vector<std::shared_ptr<Capture::State>> states_;
};

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: threads may log at exit
  return *r;
}

}  // namespace

spdlog::logger& target(std::string_view name) {
  auto& r = registry();
  {
    std::shared_lock lk(r.mu);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  }
  std::unique_lock lk(r.mu);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(name), r.capture);
  lg->set_level(r.capture->empty() ? spdlog::level::off : spdlog::level::trace);
  auto& ref = *lg;
  r.loggers.emplace(std::string(name), std::move(lg));
  return ref;
}

Capture::Capture() : state_(std::make_shared<State>()) {
  auto& r = registry();
  r.capture->add(state_);
  std::unique_lock lk(r.mu);
  for (auto& [_, lg] : r.loggers) lg->set_level(spdlog::level::trace);
}

Capture::~Capture() { registry().capture->remove(state_.get()); }

std::vector<CapturedLine> Capture::lines() const {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

size_t Capture::count(std::string_view message) const {
  std::lock_guard lk(state_->mu);
  return std::count_if(state_->lines.begin(), state_->lines.end(),
                       [&](const CapturedLine& l) { return l.message == message; });
}

size_t Capture::count_prefix(std::string_view prefix) const {
  std::lock_guard lk(state_->mu);
  return std::count_if(state_->lines.begin(), state_->lines.end(),
                       [&](const CapturedLine& l) { return l.message.starts_with(prefix); });
}

void Capture::clear() {
  std::lock_guard lk(state_->mu);
  state_->lines.clear();
}

}  // namespace vyx_common::log
