// The remaining desktop services: the application framework's double-click
// interval, the main-thread test, the main queue, a monotonic clock in
// milliseconds and the platform log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace standin {

class AppKit {
 public:
  virtual ~AppKit() = default;
  // The double-click interval in seconds; nullopt when the event class of
  // the application framework is not available.
  virtual std::optional<double> double_click_interval() = 0;
};

class Threads {
 public:
  virtual ~Threads() = default;
  virtual bool is_main_thread() = 0;
};

// Work that runs on the main thread, one task at a time.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void async(std::move_only_function<void()> task) = 0;
  // Runs the task once `delay` has passed.
  virtual void after(std::chrono::milliseconds delay, std::move_only_function<void()> task) = 0;
  // Runs the task on the main thread and returns when it has run: inline
  // when called on the main thread, otherwise queued and waited for.
  virtual void sync(const std::function<void()>& task) = 0;
};

// Queues the task on `queue` and blocks until it has run there: the
// off-main-thread half of every MainQueue::sync.
void queue_and_wait(MainQueue& queue, const std::function<void()>& task);

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a clock that never goes back.
  virtual uint64_t monotonic_ms() = 0;
};

class Log {
 public:
  virtual ~Log() = default;
  // One line, without its line end.
  virtual void write(std::string_view line) = 0;
};

}  // namespace standin
