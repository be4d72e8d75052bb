/*
 * Computes steady-clock deadlines and recognizes the timeout error by both kind and message.
 */
#include "vyx_common/deadline.hpp"

namespace vyx_common {

IoError deadline_elapsed() { return IoError::custom(ErrorKind::TimedOut, "deadline has elapsed"); }

bool is_deadline_elapsed(const IoError& e) {
  return e.kind == ErrorKind::TimedOut && e.message == "deadline has elapsed";
}

std::chrono::steady_clock::time_point deadline_after_ms(uint64_t ms) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now);
  // Adding this many milliseconds could overflow the time point, so kDeadlineCap is used instead.
  if (ms >= static_cast<uint64_t>(room.count())) return now + kDeadlineCap;
  return now + milliseconds(ms);
}

}  // namespace vyx_common
