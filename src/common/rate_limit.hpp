// At most one log line per window; the lines swallowed in between are
// counted and reported with the next line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::common {

// The window of the service's rate-limited lines (rejected peers, failed
// accepts, refused messages): a peer or a fault that repeats in a tight loop
// gets one line per 5 seconds instead of flooding the log.
inline constexpr std::chrono::seconds kLogRateWindow{5};

class LogRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogRateLimiter(std::chrono::seconds window = kLogRateWindow) : window_(window) {}

  // When a line is due, the number of events suppressed since the last one;
  // otherwise nullopt (and the event is counted).
  std::optional<uint64_t> admit();
  // Tests drive the clock, and start from a fresh window.
  void set_clock(std::function<Clock::time_point()> clock);
  void reset();

 private:
  std::mutex mu_;
  std::chrono::seconds window_;
  std::optional<Clock::time_point> last_;
  uint64_t suppressed_ = 0;
  std::function<Clock::time_point()> clock_;
};

// " (suppressed N similar events)" for N > 0, else nothing.
std::string suppressed_suffix(uint64_t n);

}  // namespace corvane::common
