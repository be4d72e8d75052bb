// The production main queue on a runtime: tasks run on the thread running
// it, in order; delayed tasks wait; a sync call from another thread waits for
// its task, one on the main thread runs it inline; tasks queued before the
// runtime is bound are kept for it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "standin/asio_main_queue.hpp"
#include "standin/services.hpp"

namespace {

TEST(AsioMainQueue, RunsTasksOnTheRuntime) {
  ASSERT_TRUE(standin::is_main_thread());
  auto& queue = standin::main_queue();
  std::vector<std::string> order;
  queue.async([&] { order.push_back("queued before binding"); });

  boost::asio::io_context runtime(1);
  standin::bind_main_queue(runtime);
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration delayed_after{};
  queue.after(std::chrono::milliseconds(50), [&] {
    order.push_back("delayed");
    delayed_after = std::chrono::steady_clock::now() - start;
  });
  queue.async([&] { order.push_back("async"); });
  queue.sync([&] { order.push_back("sync inline"); });  // on the main thread: at once

  bool ran_on_main = false;
  std::thread worker([&] {
    queue.sync([&] {
      ran_on_main = standin::is_main_thread();
      order.push_back("sync from worker");
    });
    // Returns only after the task ran.
    queue.async([&] {
      order.push_back("after worker");
      queue.after(std::chrono::milliseconds(100), [&] { runtime.stop(); });
    });
  });
  boost::asio::steady_timer guard(runtime, std::chrono::seconds(30));
  guard.async_wait([&](auto) { runtime.stop(); });
  runtime.run();
  worker.join();
  standin::unbind_main_queue();

  EXPECT_TRUE(ran_on_main);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], "sync inline");
  EXPECT_EQ(order[1], "queued before binding");
  EXPECT_EQ(order[2], "async");
  EXPECT_GE(delayed_after, std::chrono::milliseconds(50));
  auto pos = [&](const char* s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_LT(pos("sync from worker"), pos("after worker"));
  EXPECT_LT(pos("delayed"), 6);
}

}  // namespace
