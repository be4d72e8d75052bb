// One logging facility with module-path targets ("vyx_common::config",
// "libcorvane::ipc", ...). Every target is an spdlog logger whose name is the
// target; its level comes from the filter when it is created. Until init_log
// has run (or a test capture is installed) log calls go nowhere.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vyx_common::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// The logger of a target, created on first use. Never null.
spdlog::logger& target(std::string_view name);

// Test helper: every line of every target, at every level, is recorded while
// a Capture lives. Messages are compared without the source position.
struct CapturedLine {
  Level level;
  std::string target;
  std::string message;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedLine> lines() const;
  // Lines whose message equals the text exactly.
  size_t count(std::string_view message) const;
  // Lines whose message starts with the text.
  size_t count_prefix(std::string_view prefix) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vyx_common::log

#define VYX_LOG_AT(lvl, tgt, ...) \
  SPDLOG_LOGGER_CALL((&::vyx_common::log::target(tgt)), lvl, __VA_ARGS__)
#define LOG_ERROR(tgt, ...) VYX_LOG_AT(spdlog::level::err, tgt, __VA_ARGS__)
#define LOG_WARN(tgt, ...) VYX_LOG_AT(spdlog::level::warn, tgt, __VA_ARGS__)
#define LOG_INFO(tgt, ...) VYX_LOG_AT(spdlog::level::info, tgt, __VA_ARGS__)
#define LOG_DEBUG(tgt, ...) VYX_LOG_AT(spdlog::level::debug, tgt, __VA_ARGS__)
#define LOG_TRACE(tgt, ...) VYX_LOG_AT(spdlog::level::trace, tgt, __VA_ARGS__)
