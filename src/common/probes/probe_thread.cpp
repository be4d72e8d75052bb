/*
 * Gives a probe its own thread and its own event loop. Exceptions are caught at both levels, in
 * the loop run and around the thread body, and go through log_escaped, so none reaches
 * std::terminate.
 */
#include "common/probes/probe_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "vyx_common/log.hpp"

namespace corvane::common::probes {
namespace {

constexpr std::string_view kTarget = "libcorvane::common";

void log_escaped(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LOG_ERROR(kTarget, "probe thread failed: {}", ex.what());
  } catch (...) {
    LOG_ERROR(kTarget, "probe thread failed");
  }
}

}  // namespace

void spawn_detached_thread(std::function<void()> body) {
  try {
    // The body is moved into the thread's closure, because the caller's frame may be gone before a
    // detached thread runs it.
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        log_escaped(std::current_exception());
      }
    }).detach();
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "failed to spawn thread: {}", e.what());
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

bool run_on_own_runtime(const std::function<boost::asio::awaitable<void>()>& make) {
  std::optional<boost::asio::io_context> ctx;
  try {
    ctx.emplace(1);
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "Failed building the Runtime: {}", e.what());
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return false;
  }
  try {
    // An exception out of the coroutine arrives in this completion handler; one thrown by make()
    // itself lands in the catch below.
    boost::asio::co_spawn(*ctx, make(), [](std::exception_ptr e) {
      if (e) log_escaped(e);
    });
    ctx->run();
  } catch (...) {
    log_escaped(std::current_exception());
  }
  // True also after work that threw: only a failed build gives false.
  return true;
}

}  // namespace corvane::common::probes
