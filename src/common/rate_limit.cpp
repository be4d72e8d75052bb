/*
 * Decides under one mutex whether an event gets a log line or is only counted.
 */
#include "common/rate_limit.hpp"

#include <fmt/format.h>

namespace corvane::common {

std::optional<uint64_t> LogRateLimiter::admit() {
  std::lock_guard lk(mu_);
  Clock::time_point now = clock_ ? clock_() : Clock::now();
  // Whole seconds, as the window is counted.
  if (!last_ || std::chrono::duration_cast<std::chrono::seconds>(now - *last_) >= window_) {
    last_ = now;
    // After three swallowed events the next due call returns 3 and counting restarts from zero.
    uint64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }
  ++suppressed_;
  return std::nullopt;
}

void LogRateLimiter::set_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

void LogRateLimiter::reset() {
  std::lock_guard lk(mu_);
  // With no last time, the next event is admitted at once.
  last_.reset();
  suppressed_ = 0;
}

std::string suppressed_suffix(uint64_t n) {
  if (n == 0) return {};
  return fmt::format(" (suppressed {} similar events)", n);
}

}  // namespace corvane::common
