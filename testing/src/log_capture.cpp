/*
 * Collects log messages in memory for tests to look up. The constructor registers a sink that
 * copies each message it is handed into `lines_`, and the destructor removes it, since the sink
 * holds `this`. The sink and the queries share `lines_` under `mu_`.
 */
#include "vyx_test/log_capture.hpp"

#include <algorithm>

namespace vyx_test {

LogCapture::LogCapture() {
  sink_id_ = vyx_common::log::add_test_sink(
      [this](vyx_common::log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lk(mu_);
        // The views are copied into strings, so a kept line does not depend on the caller's
        // buffers.
        lines_.push_back(CapturedLine{level, std::string(target), std::string(message)});
      });
}

LogCapture::~LogCapture() { vyx_common::log::remove_test_sink(sink_id_); }

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

size_t LogCapture::count(std::string_view message) const {
  std::lock_guard lk(mu_);
  return std::count_if(lines_.begin(), lines_.end(), [&](const CapturedLine& l) { return l.message == message; });
}

size_t LogCapture::count_prefix(std::string_view prefix) const {
  std::lock_guard lk(mu_);
  return std::count_if(lines_.begin(), lines_.end(),
                       [&](const CapturedLine& l) { return l.message.starts_with(prefix); });
}

void LogCapture::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

}  // namespace vyx_test
