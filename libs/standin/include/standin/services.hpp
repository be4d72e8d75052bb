// The process-wide set of desktop services. It starts as the production
// backend; tests install a fake before the code under test runs (not while it
// runs) and put the production backend back when done.
//
// The production backend on Linux is honest about what is missing: no
// displays, no event taps, no event sources and no input sources; posting an
// event drops it; there is no double-click interval. The main queue is the
// service's own runtime once bound (standin/asio_main_queue.hpp), the clock is
// the steady clock and the platform log writes to standard error.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "standin/displays.hpp"
#include "standin/events.hpp"
#include "standin/input_sources.hpp"
#include "standin/system.hpp"

namespace standin {

struct Services {
  Displays* displays;
  Events* events;
  Taps* taps;
  InputSources* input_sources;
  AppKit* appkit;
  Threads* threads;
  MainQueue* main_queue;
  Clock* clock;
  Log* log;
};

Services& services();
void install(const Services& replacement);
void install_production();

inline Displays& displays() { return *services().displays; }
inline Events& events() { return *services().events; }
inline Taps& taps() { return *services().taps; }
inline InputSources& input_sources() { return *services().input_sources; }
inline AppKit& appkit() { return *services().appkit; }
inline bool is_main_thread() { return services().threads->is_main_thread(); }
inline MainQueue& main_queue() { return *services().main_queue; }
inline uint64_t monotonic_ms() { return services().clock->monotonic_ms(); }

// Runs the operation on the main thread and gives its result: inline there,
// otherwise through one sync call on the main queue.
template <class F>
auto on_main_thread(F&& operation) {
  using R = decltype(operation());
  if (is_main_thread()) return operation();
  if constexpr (std::is_void_v<R>) {
    main_queue().sync([&] { operation(); });
  } else {
    std::optional<R> result;
    main_queue().sync([&] { result.emplace(operation()); });
    return std::move(*result);
  }
}

// Formats printf-style and writes one line to the platform log.
void platform_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace standin
