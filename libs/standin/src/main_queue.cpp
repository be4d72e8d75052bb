#include <condition_variable>
#include <memory>
#include <mutex>

#include "standin/system.hpp"

namespace standin {

void queue_and_wait(MainQueue& queue, const std::function<void()>& task) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  queue.async([&task, done] {
    task();
    std::lock_guard lk(done->m);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lk(done->m);
  done->cv.wait(lk, [&] { return done->done; });
}

}  // namespace standin
