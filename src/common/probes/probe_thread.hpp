// Threads of the network probes: each is detached, builds its own
// single-threaded runtime, runs its work on it to completion and destroys it
// before the thread ends. Nothing thrown escapes a thread body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace corvane::common::probes {

// Starts a detached thread running `body`. A thread that cannot be created
// stops the process with "failed to spawn thread".
void spawn_detached_thread(std::function<void()> body);

// Runs the coroutine `make()` gives on a new single-threaded io_context until
// it and everything it started have ended. False when the runtime could not
// be built ("Failed building the Runtime"; nothing ran). An exception out of
// the work is logged and ends the run.
bool run_on_own_runtime(const std::function<boost::asio::awaitable<void>()>& make);

}  // namespace corvane::common::probes
