// The production backend on Linux: none of the desktop services exists here,
// and each says so in its answer instead of pretending to have acted.
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "standin/asio_main_queue.hpp"
#include "standin/services.hpp"

namespace standin {
namespace {

class NoDisplays final : public Displays {
 public:
  std::vector<DisplayId> online_displays() override { return {}; }
  std::optional<std::string> display_uuid_text(DisplayId) override { return std::nullopt; }
  uint32_t gamma_table_capacity(DisplayId) override { return 0; }
  PlatformError get_transfer_table(DisplayId, uint32_t, std::span<float>, std::span<float>, std::span<float>,
                                   uint32_t& sample_count) override {
    sample_count = 0;
    return kFailure;
  }
  PlatformError set_transfer_table(DisplayId, std::span<const float>, std::span<const float>,
                                   std::span<const float>) override {
    return kFailure;
  }
  void restore_color_sync_settings() override {}
  // With no displays nothing ever changes; registering is harmless.
  PlatformError register_reconfiguration_callback(ReconfigurationCallback, void*) override { return kSuccess; }
  PlatformError remove_reconfiguration_callback(ReconfigurationCallback, void*) override { return kSuccess; }
};

class NoEvents final : public Events {
 public:
  EventSourceRef create_source(SourceStateId) override { return nullptr; }
  EventRef create_event(const EventSource*) override { return nullptr; }
  EventRef create_keyboard_event(const EventSource*, uint16_t, bool) override { return nullptr; }
  EventRef create_mouse_event(const EventSource*, EventType, Point, uint32_t) override { return nullptr; }
  EventRef create_scroll_wheel_event(const EventSource*, ScrollUnit, uint32_t, int32_t, int32_t) override {
    return nullptr;
  }
  void post(TapLocation, const Event&) override {}
};

class NoTaps final : public Taps {
 public:
  TapHandle create_tap(TapLocation, TapPlacement, TapOptions, uint64_t, TapCallback, void*) override { return 0; }
  void enable_tap(TapHandle, bool) override {}
  RunLoopSourceHandle create_run_loop_source(TapHandle) override { return 0; }
  void add_to_main_run_loop(RunLoopSourceHandle) override {}
  void remove_from_main_run_loop(RunLoopSourceHandle) override {}
  void release_tap(TapHandle) override {}
  void release_run_loop_source(RunLoopSourceHandle) override {}
};

class NoInputSources final : public InputSources {
 public:
  InputSourceRef copy_current(CurrentSource) override { return nullptr; }
  uint32_t keyboard_type() override { return 0; }
  PlatformError translate_key(const KeyLayoutData&, uint16_t, KeyAction, uint32_t, uint32_t, uint32_t, uint32_t&,
                              size_t, std::u16string& out) override {
    out.clear();
    return kFailure;
  }
};

class NoAppKit final : public AppKit {
 public:
  std::optional<double> double_click_interval() override { return std::nullopt; }
};

// The main thread is the one whose thread id is the process id.
class LinuxThreads final : public Threads {
 public:
  bool is_main_thread() override { return syscall(SYS_gettid) == getpid(); }
};

class SteadyClock final : public Clock {
 public:
  uint64_t monotonic_ms() override {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
};

class StderrLog final : public Log {
 public:
  void write(std::string_view line) override {
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
};

// The main queue on the service's runtime. Tasks that arrive while no runtime
// is bound wait here; a delayed one remembers its due time.
class AsioMainQueue final : public MainQueue {
 public:
  void bind(boost::asio::io_context& runtime) {
    std::vector<Waiting> waiting;
    {
      std::lock_guard lk(mutex_);
      runtime_ = &runtime;
      waiting.swap(waiting_);
    }
    for (auto& w : waiting) schedule(runtime, w.due, std::move(w.task));
  }

  void unbind() {
    std::lock_guard lk(mutex_);
    runtime_ = nullptr;
  }

  void async(std::move_only_function<void()> task) override { enqueue(clock_.monotonic_ms(), std::move(task)); }

  void after(std::chrono::milliseconds delay, std::move_only_function<void()> task) override {
    enqueue(clock_.monotonic_ms() + static_cast<uint64_t>(std::max<int64_t>(delay.count(), 0)), std::move(task));
  }

  void sync(const std::function<void()>& task) override {
    if (threads_.is_main_thread()) {
      task();
      return;
    }
    queue_and_wait(*this, task);
  }

 private:
  struct Waiting {
    uint64_t due;
    std::move_only_function<void()> task;
  };

  void enqueue(uint64_t due, std::move_only_function<void()> task) {
    std::unique_lock lk(mutex_);
    if (!runtime_) {
      waiting_.push_back({due, std::move(task)});
      return;
    }
    auto* runtime = runtime_;
    lk.unlock();
    schedule(*runtime, due, std::move(task));
  }

  void schedule(boost::asio::io_context& runtime, uint64_t due, std::move_only_function<void()> task) {
    uint64_t now = clock_.monotonic_ms();
    if (due <= now) {
      boost::asio::post(runtime, [task = std::move(task)]() mutable { task(); });
      return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime, std::chrono::milliseconds(due - now));
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) mutable {
      if (!ec) task();
    });
  }

  std::mutex mutex_;
  boost::asio::io_context* runtime_ = nullptr;
  std::vector<Waiting> waiting_;
  SteadyClock clock_;
  LinuxThreads threads_;
};

struct Production {
  NoDisplays displays;
  NoEvents events;
  NoTaps taps;
  NoInputSources input_sources;
  NoAppKit appkit;
  LinuxThreads threads;
  AsioMainQueue main_queue;
  SteadyClock clock;
  StderrLog log;
  Services services{&displays, &events, &taps, &input_sources, &appkit, &threads, &main_queue, &clock, &log};
};

// Never destroyed: queued tasks and callbacks may still run at exit.
Production& production() {
  static Production& p = *new Production;
  return p;
}

Services& current() {
  static Services& s = *new Services(production().services);
  return s;
}

}  // namespace

Services& services() { return current(); }
void install(const Services& replacement) { current() = replacement; }
void install_production() { current() = production().services; }

void platform_log(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string line;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    line.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<size_t>(n));
  }
  va_end(again);
  services().log->write(line);
}

void bind_main_queue(boost::asio::io_context& runtime) { production().main_queue.bind(runtime); }
void unbind_main_queue() { production().main_queue.unbind(); }

}  // namespace standin
