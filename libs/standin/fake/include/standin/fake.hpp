// A recording fake of the desktop services for tests. Constructing it
// installs it (the constructing thread becomes the main thread); destroying it
// puts the production backend back.
//
// Displays carry gamma tables the test can read and change; plugging,
// unplugging and mode changes deliver the reconfiguration notifications (on
// the calling thread, with no lock of the fake held). Taps receive the events
// the test feeds them. Posted events are kept in a list, and every call that
// changes platform state is written to a journal in order. Switches make
// sources, events, taps or their run-loop sources, the reconfiguration
// registration, UUIDs or gamma reads and writes fail. The keyboard layout is a
// US ANSI fixture; every translation is recorded with its arguments. The main
// queue runs on a virtual clock: nothing runs until the test drains the queue
// or advances the clock; delayed tasks are recorded with their delays.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin/services.hpp"

namespace standin::fake {

struct GammaTable {
  std::vector<float> red, green, blue;
  friend bool operator==(const GammaTable&, const GammaTable&) = default;
};

// The colour profile of a fake display: a linear ramp 0..1 of n samples.
GammaTable linear_ramp(uint32_t samples);

struct PostedEvent {
  TapLocation location;
  Event event;
};

struct TapRequest {
  TapLocation location;
  TapPlacement placement;
  TapOptions options;
  uint64_t event_mask;
};

// One key translation as asked for; `dead_key_state` as it came in.
struct TranslationCall {
  uint16_t keycode;
  KeyAction action;
  uint32_t modifier_key_state;
  uint32_t keyboard_type;
  uint32_t options;
  uint32_t dead_key_state;
  size_t max_length;
  friend bool operator==(const TranslationCall&, const TranslationCall&) = default;
};

// A task handed to MainQueue::after: when it was handed over and its delay.
struct DelayedTask {
  uint64_t queued_at;
  uint64_t delay_ms;
  friend bool operator==(const DelayedTask&, const DelayedTask&) = default;
};

class FakePlatform final : public Displays,
                           public Events,
                           public Taps,
                           public InputSources,
                           public AppKit,
                           public Threads,
                           public MainQueue,
                           public Clock,
                           public Log {
 public:
  FakePlatform();
  ~FakePlatform() override;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // --- displays (test side) ---
  // Adds an online display without notifications; its table is its profile.
  DisplayId add_display(std::optional<std::string> uuid, uint32_t capacity = 256);
  // Adds a display, then notifies begin-configuration and add.
  DisplayId plug(std::optional<std::string> uuid, uint32_t capacity = 256);
  // Notifies begin-configuration and remove, and takes the display offline.
  void unplug(DisplayId display);
  // Notifies begin-configuration and set-mode.
  void change_mode(DisplayId display);
  // The same display under another id (its UUID and tables stay).
  void renumber(DisplayId from, DisplayId to);
  // The system puts the profile back, as it may after a change.
  void system_restores_gamma(DisplayId display);
  GammaTable gamma(DisplayId display) const;
  bool is_black(DisplayId display) const;
  bool shows_profile(DisplayId display) const;
  void fail_gamma_read(DisplayId display, bool fail);
  // Makes writes fail with the code (0 lets them succeed again); with
  // `only_black` only writes of an all-zero table fail.
  void fail_gamma_write(DisplayId display, PlatformError code, bool only_black = false);
  size_t reconfiguration_callback_count() const;
  // Makes registering a reconfiguration callback fail with the code (0 lets
  // it succeed again).
  void fail_reconfiguration_registration(PlatformError code);

  // --- journal of state-changing calls ---
  std::vector<std::string> journal() const;
  void clear_journal();

  // --- events and taps (test side) ---
  void fail_sources(bool fail);
  void fail_events(bool fail);
  void fail_taps(bool fail);
  // Taps are made, but their run-loop source is refused (0).
  void fail_run_loop_sources(bool fail);
  void set_pointer(Point location);
  // Flags new keyboard events start with.
  void set_keyboard_event_flags(uint64_t flags);
  std::vector<PostedEvent> posted() const;
  // The tap as last created; nullopt when none was.
  std::optional<TapRequest> tap_request() const;
  bool tap_installed() const;  // exists, attached to the main run loop
  bool tap_exists() const;     // made and not released, attached or not
  bool tap_enabled() const;
  // Delivers an input event through the tap; the event as let through, or
  // nullopt when the tap dropped it. Without an enabled tap every event passes.
  std::optional<Event> feed(Event event);
  // The platform switches the tap off and tells it so.
  void disable_tap(EventType notification);

  // --- input sources (test side) ---
  // The US ANSI layout fixture: the characters the keys type without modifiers.
  static std::shared_ptr<const KeyLayoutData> us_ansi_layout();
  static InputSourceRef us_source();
  void set_current(CurrentSource which, InputSourceRef source);
  size_t translation_count() const;
  std::vector<TranslationCall> translations() const;
  // Translating the key code types nothing and leaves `state` as the dead-key
  // state; every other translation consumes it (leaves 0).
  void set_dead_key(uint16_t keycode, uint32_t state);

  // --- application framework ---
  void set_double_click_interval(std::optional<double> seconds);

  // --- main queue and clock (test side) ---
  // Runs every task that is due, including those queued while draining.
  size_t drain();
  // Moves the clock forward, running due tasks in due order on the way.
  void advance(uint64_t ms);
  size_t pending() const;
  uint64_t now() const;
  // Every task handed to `after`, in order.
  std::vector<DelayedTask> delayed() const;

  // --- platform log ---
  std::vector<std::string> log_lines() const;
  size_t log_count(std::string_view line) const;
  void clear_log();

  // --- the services ---
  std::vector<DisplayId> online_displays() override;
  std::optional<std::string> display_uuid_text(DisplayId display) override;
  uint32_t gamma_table_capacity(DisplayId display) override;
  PlatformError get_transfer_table(DisplayId display, uint32_t capacity, std::span<float> red,
                                   std::span<float> green, std::span<float> blue, uint32_t& sample_count) override;
  PlatformError set_transfer_table(DisplayId display, std::span<const float> red, std::span<const float> green,
                                   std::span<const float> blue) override;
  void restore_color_sync_settings() override;
  PlatformError register_reconfiguration_callback(ReconfigurationCallback callback, void* user) override;
  PlatformError remove_reconfiguration_callback(ReconfigurationCallback callback, void* user) override;

  EventSourceRef create_source(SourceStateId state) override;
  EventRef create_event(const EventSource* source) override;
  EventRef create_keyboard_event(const EventSource* source, uint16_t keycode, bool key_down) override;
  EventRef create_mouse_event(const EventSource* source, EventType type, Point location, uint32_t button) override;
  EventRef create_scroll_wheel_event(const EventSource* source, ScrollUnit unit, uint32_t wheel_count,
                                     int32_t wheel1, int32_t wheel2) override;
  void post(TapLocation location, const Event& event) override;

  TapHandle create_tap(TapLocation location, TapPlacement placement, TapOptions options, uint64_t event_mask,
                       TapCallback callback, void* user) override;
  void enable_tap(TapHandle tap, bool enable) override;
  RunLoopSourceHandle create_run_loop_source(TapHandle tap) override;
  void add_to_main_run_loop(RunLoopSourceHandle source) override;
  void remove_from_main_run_loop(RunLoopSourceHandle source) override;
  void release_tap(TapHandle tap) override;
  void release_run_loop_source(RunLoopSourceHandle source) override;

  InputSourceRef copy_current(CurrentSource which) override;
  uint32_t keyboard_type() override;
  PlatformError translate_key(const KeyLayoutData& layout, uint16_t keycode, KeyAction action,
                              uint32_t modifier_key_state, uint32_t keyboard_type, uint32_t options,
                              uint32_t& dead_key_state, size_t max_length, std::u16string& out) override;

  std::optional<double> double_click_interval() override;
  bool is_main_thread() override;
  void async(std::move_only_function<void()> task) override;
  void after(std::chrono::milliseconds delay, std::move_only_function<void()> task) override;
  void sync(const std::function<void()>& task) override;
  uint64_t monotonic_ms() override;
  void write(std::string_view line) override;

 private:
  struct Display {
    DisplayId id;
    std::optional<std::string> uuid;
    uint32_t capacity;
    GammaTable table;
    bool fail_read = false;
    PlatformError write_error = kSuccess;
    bool only_black = false;
  };
  struct Tap {
    TapHandle handle = 0;
    TapRequest request{};
    TapCallback callback = nullptr;
    void* user = nullptr;
    bool enabled = false;
    RunLoopSourceHandle source = 0;
    bool attached = false;
  };
  struct Task {
    uint64_t due;
    uint64_t seq;
    std::move_only_function<void()> run;
  };

  Display* find(DisplayId id);
  const Display* find(DisplayId id) const;
  void notify(DisplayId display, uint32_t flags);
  void enqueue(uint64_t due, std::move_only_function<void()> task);
  // Pops the first task due at or before `limit`, setting the clock to its due time.
  std::optional<std::move_only_function<void()>> pop_due(uint64_t limit);

  mutable std::mutex m_;
  std::thread::id main_thread_;
  std::vector<Display> displays_;
  DisplayId next_display_ = 1;
  std::vector<std::pair<ReconfigurationCallback, void*>> callbacks_;
  PlatformError registration_error_ = kSuccess;
  std::vector<std::string> journal_;
  bool fail_sources_ = false, fail_events_ = false, fail_taps_ = false, fail_run_loop_sources_ = false;
  Point pointer_{};
  uint64_t keyboard_flags_ = 0;
  std::vector<PostedEvent> posted_;
  std::optional<Tap> tap_;
  std::optional<TapRequest> last_tap_request_;
  uint64_t next_handle_ = 1;
  std::map<CurrentSource, InputSourceRef> sources_;
  std::vector<TranslationCall> translations_;
  std::optional<std::pair<uint16_t, uint32_t>> dead_key_;
  std::optional<double> double_click_{0.5};
  std::vector<Task> tasks_;
  uint64_t seq_ = 0;
  std::vector<DelayedTask> delayed_;
  uint64_t now_ = 1'000'000;
  std::vector<std::string> log_;
};

}  // namespace standin::fake
