#include "ipc/store_thread.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vyx_common/log.hpp"
#include "vyx_common/process_global.hpp"

namespace corvane::ipc {

namespace {

constexpr const char* kTarget = "libcorvane::ipc";

// One thread, started on first use and never stopped or destroyed: a store
// under way at exit is left to finish or die with the process (each file is
// replaced whole, never half-written).
class StoreThread {
 public:
  StoreThread() : thread_([this] { run(); }) { thread_.detach(); }

  void submit(std::move_only_function<void()> job) {
    {
      std::lock_guard lk(lock_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lk(lock_);
        ready_.wait(lk, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::thread thread_;
};

StoreThread& store_thread() {
  static vyx_common::NoDestructor<StoreThread> thread;
  return *thread;
}

}  // namespace

asio::awaitable<void> run_on_store_thread(std::move_only_function<void()> job) {
  auto initiate = [](auto handler, std::move_only_function<void()> work) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    store_thread().submit([work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
      try {
        work();
      } catch (const std::exception& e) {
        LOG_ERROR(kTarget, "settings store failed: {}", e.what());
      } catch (...) {
        LOG_ERROR(kTarget, "settings store failed");
      }
      // The work is given back on the runtime's own thread, inside the
      // completion: given back here, after the post, the runtime could run
      // the completion, find no work left and be destroyed while this thread
      // still touches it.
      auto ex = guard.get_executor();
      asio::post(ex, [handler = std::move(handler), guard = std::move(guard)]() mutable {
        guard.reset();
        std::move(handler)();
      });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable,
                                                                         std::move(job));
}

}  // namespace corvane::ipc
