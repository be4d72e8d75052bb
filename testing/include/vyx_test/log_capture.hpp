// Records every line of every target, at every level, while it lives,
// whatever the filter and whether or not init_log has run (the log files
// still get only what the filter lets through). Messages are compared
// without the source position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_common/log.hpp"

namespace vyx_test {

struct CapturedLine {
  vyx_common::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // Lines whose message equals the text exactly.
  size_t count(std::string_view message) const;
  // Lines whose message starts with the text.
  size_t count_prefix(std::string_view prefix) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<CapturedLine> lines_;
  uint64_t sink_id_ = 0;
};

}  // namespace vyx_test
