/*
 * Keeps the state of an imitation desktop in plain members behind one mutex, m_, which is not
 * recursive. Test-side methods set up or inspect that state, and the service overrides read and
 * change the same fields, so a gamma write made by the code under test shows up in what the test
 * reads back. Callbacks and queued tasks run only after m_ is released, because they may call back
 * into this object. A tap receives fed events once it has been created, given a run-loop source,
 * attached and enabled. Queued work moves from enqueue through pop_due to drain or advance, which
 * run it on the thread that calls them.
 */
#include "standin/fake.hpp"

#include <algorithm>
#include <array>

namespace standin::fake {
namespace {

// What the keys of a US ANSI keyboard type without modifiers (macOS virtual
// key codes); keys not listed type nothing.
class UsAnsiLayout final : public KeyLayoutData {
 public:
  UsAnsiLayout() {
    const std::pair<uint16_t, char16_t> keys[] = {
        {0, u'a'},   {1, u's'},   {2, u'd'},   {3, u'f'},   {4, u'h'},   {5, u'g'},   {6, u'z'},
        {7, u'x'},   {8, u'c'},   {9, u'v'},   {10, u'\u00a7'}, {11, u'b'}, {12, u'q'}, {13, u'w'},
        {14, u'e'},  {15, u'r'},  {16, u'y'},  {17, u't'},  {18, u'1'},  {19, u'2'},  {20, u'3'},
        {21, u'4'},  {22, u'6'},  {23, u'5'},  {24, u'='},  {25, u'9'},  {26, u'7'},  {27, u'-'},
        {28, u'8'},  {29, u'0'},  {30, u']'},  {31, u'o'},  {32, u'u'},  {33, u'['},  {34, u'i'},
        {35, u'p'},  {36, u'\r'}, {37, u'l'},  {38, u'j'},  {39, u'\''}, {40, u'k'},  {41, u';'},
        {42, u'\\'}, {43, u','},  {44, u'/'},  {45, u'n'},  {46, u'm'},  {47, u'.'},  {48, u'\t'},
        {49, u' '},  {50, u'`'},  {51, u'\b'}, {53, u'\x1b'}, {65, u'.'}, {67, u'*'}, {69, u'+'},
        {75, u'/'},  {76, u'\x03'}, {78, u'-'}, {81, u'='}, {82, u'0'},  {83, u'1'},  {84, u'2'},
        {85, u'3'},  {86, u'4'},  {87, u'5'},  {88, u'6'},  {89, u'7'},  {91, u'8'},  {92, u'9'},
        {115, u'\x01'}, {116, u'\x0b'}, {117, u'\x7f'}, {119, u'\x04'}, {121, u'\x0c'},
        {123, u'\x1c'}, {124, u'\x1d'}, {125, u'\x1f'}, {126, u'\x1e'},
    };
    // The key code is the index, so a listed code has to stay below the array size of 128; the
    // highest one here is 126.
    for (auto [code, ch] : keys) typed[code] = std::u16string(1, ch);
  }
  // Codes missing from the table, such as 52, keep an empty string, so translating them succeeds
  // and types nothing.
  std::array<std::u16string, 128> typed;
};

}  // namespace

// Three samples give 0, 0.5 and 1 in each channel; zero samples give an empty table.
GammaTable linear_ramp(uint32_t samples) {
  GammaTable t;
  for (uint32_t i = 0; i < samples; ++i) {
    // A single sample would divide 0 by 0, so it is set to full intensity instead.
    float v = samples > 1 ? static_cast<float>(i) / static_cast<float>(samples - 1) : 1.0f;
    t.red.push_back(v);
    t.green.push_back(v);
    t.blue.push_back(v);
  }
  return t;
}

FakePlatform::FakePlatform() : main_thread_(std::this_thread::get_id()) {
  // Only the Keyboard selector starts with a source; copy_current returns null for another
  // selector until set_current fills it.
  sources_[CurrentSource::Keyboard] = us_source();
  // One object fills all nine service slots, each through a different base class. This comes last,
  // so the state is complete before the services can be reached.
  install(Services{this, this, this, this, this, this, this, this, this});
}

// The destructor body runs before the members are destroyed, so the services stop pointing here
// while the state still exists.
FakePlatform::~FakePlatform() { install_production(); }

// The layout is built on first use and then shared; nothing changes it afterwards, so
// translate_key reads it without the lock.
std::shared_ptr<const KeyLayoutData> FakePlatform::us_ansi_layout() {
  static const auto layout = std::make_shared<const UsAnsiLayout>();
  return layout;
}

// Each call makes a new InputSource, so two results differ as pointers although they share one
// layout.
InputSourceRef FakePlatform::us_source() {
  return std::make_shared<const InputSource>(InputSource{"com.apple.keylayout.US", us_ansi_layout()});
}

// The caller must hold m_. The pointer is good only until the lock is released or displays_ grows
// or shrinks, since either may move the elements.
FakePlatform::Display* FakePlatform::find(DisplayId id) {
  for (auto& d : displays_)
    if (d.id == id) return &d;
  return nullptr;
}
const FakePlatform::Display* FakePlatform::find(DisplayId id) const {
  // Casting const away is harmless because the other overload only searches.
  return const_cast<FakePlatform*>(this)->find(id);
}

DisplayId FakePlatform::add_display(std::optional<std::string> uuid, uint32_t capacity) {
  std::lock_guard lk(m_);
  // Ids count up from 1 and the counter never goes back, so unplugging a display does not free its
  // id for the next one.
  DisplayId id = next_display_++;
  displays_.push_back(Display{id, std::move(uuid), capacity, linear_ramp(capacity)});
  return id;
}

// Must be called without m_ held, because it takes the lock itself and the callbacks may use the
// fake.
void FakePlatform::notify(DisplayId display, uint32_t flags) {
  std::vector<std::pair<ReconfigurationCallback, void*>> callbacks;
  {
    std::lock_guard lk(m_);
    // The loops run over a copy, so a callback may register or remove callbacks meanwhile. One
    // removed during the round is still called in that round.
    callbacks = callbacks_;
  }
  // Everyone hears the beginning before anyone hears the change: with callbacks A and B the order
  // is A begin, B begin, A flags, B flags.
  for (auto [cb, user] : callbacks) cb(display, kBeginConfiguration, user);
  for (auto [cb, user] : callbacks) cb(display, flags, user);
}

DisplayId FakePlatform::plug(std::optional<std::string> uuid, uint32_t capacity) {
  DisplayId id = add_display(std::move(uuid), capacity);
  // The display is already listed when begin-configuration arrives, so a callback can query it in
  // either notification.
  notify(id, kAddFlag);
  return id;
}

void FakePlatform::unplug(DisplayId display) {
  {
    std::lock_guard lk(m_);
    // Removal comes before both notifications, so a callback that looks the display up already
    // finds it gone. An unknown id removes nothing but is still notified.
    std::erase_if(displays_, [&](const Display& d) { return d.id == display; });
  }
  notify(display, kRemoveFlag);
}

// The gamma table stays as it is; a test that wants the profile back after the change calls
// system_restores_gamma as well.
void FakePlatform::change_mode(DisplayId display) { notify(display, kSetModeFlag); }

// No notification is sent. `to` should not be in use, because find returns the first display with
// a matching id.
void FakePlatform::renumber(DisplayId from, DisplayId to) {
  std::lock_guard lk(m_);
  if (auto* d = find(from)) d->id = to;
}

void FakePlatform::system_restores_gamma(DisplayId display) {
  std::lock_guard lk(m_);
  if (auto* d = find(display)) d->table = linear_ramp(d->capacity);
}

GammaTable FakePlatform::gamma(DisplayId display) const {
  std::lock_guard lk(m_);
  auto* d = find(display);
  return d ? d->table : GammaTable{};
}

bool FakePlatform::is_black(DisplayId display) const {
  // gamma takes the lock itself, so it must not be held here.
  auto t = gamma(display);
  auto zero = [](const std::vector<float>& v) { return std::all_of(v.begin(), v.end(), [](float f) { return f == 0; }); };
  // all_of is true for an empty range, so without the first check an unknown display, which yields
  // an empty table, would count as black.
  return !t.red.empty() && zero(t.red) && zero(t.green) && zero(t.blue);
}

bool FakePlatform::shows_profile(DisplayId display) const {
  std::lock_guard lk(m_);
  auto* d = find(display);
  // Exact float comparison works because both sides come from the same computation. A written
  // table with another number of samples does not match, even if it is a ramp too.
  return d && d->table == linear_ramp(d->capacity);
}

void FakePlatform::fail_gamma_read(DisplayId display, bool fail) {
  std::lock_guard lk(m_);
  if (auto* d = find(display)) d->fail_read = fail;
}

void FakePlatform::fail_gamma_write(DisplayId display, PlatformError code, bool only_black) {
  std::lock_guard lk(m_);
  if (auto* d = find(display)) {
    d->write_error = code;
    d->only_black = only_black;
  }
}

size_t FakePlatform::reconfiguration_callback_count() const {
  std::lock_guard lk(m_);
  return callbacks_.size();
}

void FakePlatform::fail_reconfiguration_registration(PlatformError code) {
  std::lock_guard lk(m_);
  registration_error_ = code;
}

std::vector<std::string> FakePlatform::journal() const {
  std::lock_guard lk(m_);
  return journal_;
}
void FakePlatform::clear_journal() {
  std::lock_guard lk(m_);
  journal_.clear();
}

void FakePlatform::fail_sources(bool fail) {
  std::lock_guard lk(m_);
  fail_sources_ = fail;
}
void FakePlatform::fail_events(bool fail) {
  std::lock_guard lk(m_);
  fail_events_ = fail;
}
void FakePlatform::fail_taps(bool fail) {
  std::lock_guard lk(m_);
  fail_taps_ = fail;
}
void FakePlatform::fail_run_loop_sources(bool fail) {
  std::lock_guard lk(m_);
  fail_run_loop_sources_ = fail;
}
void FakePlatform::set_pointer(Point location) {
  std::lock_guard lk(m_);
  pointer_ = location;
}
void FakePlatform::set_keyboard_event_flags(uint64_t flags) {
  std::lock_guard lk(m_);
  keyboard_flags_ = flags;
}
std::vector<PostedEvent> FakePlatform::posted() const {
  std::lock_guard lk(m_);
  return posted_;
}
std::optional<TapRequest> FakePlatform::tap_request() const {
  std::lock_guard lk(m_);
  return last_tap_request_;
}
bool FakePlatform::tap_installed() const {
  std::lock_guard lk(m_);
  return tap_ && tap_->attached;
}
bool FakePlatform::tap_exists() const {
  std::lock_guard lk(m_);
  return tap_.has_value();
}
bool FakePlatform::tap_enabled() const {
  std::lock_guard lk(m_);
  return tap_ && tap_->enabled;
}

// The callback gets a pointer to this by-value copy, so edits it makes in place reach the returned
// event and leave the caller's event alone.
std::optional<Event> FakePlatform::feed(Event event) {
  TapCallback cb = nullptr;
  void* user = nullptr;
  {
    std::lock_guard lk(m_);
    // An enabled tap that is not attached to the main run loop sees nothing either, and the event
    // passes unchanged.
    if (!tap_ || !tap_->enabled || !tap_->attached) return event;
    // Types outside the mask requested at creation bypass the callback.
    if (!(tap_->request.event_mask & event_mask_bit(event.type))) return event;
    cb = tap_->callback;
    user = tap_->user;
  }
  Event* out = cb(nullptr, event.type, &event, user);
  if (!out) return std::nullopt;
  return *out;
}

// The notification skips the event mask and the attachment check, and the callback must cope with
// a null event. The tap is switched off first and m_ released, so a callback that calls enable_tap
// in response leaves it enabled.
void FakePlatform::disable_tap(EventType notification) {
  TapCallback cb = nullptr;
  void* user = nullptr;
  {
    std::lock_guard lk(m_);
    if (!tap_) return;
    tap_->enabled = false;
    cb = tap_->callback;
    user = tap_->user;
  }
  cb(nullptr, notification, nullptr, user);
}

void FakePlatform::set_current(CurrentSource which, InputSourceRef source) {
  std::lock_guard lk(m_);
  sources_[which] = std::move(source);
}
size_t FakePlatform::translation_count() const {
  std::lock_guard lk(m_);
  return translations_.size();
}
std::vector<TranslationCall> FakePlatform::translations() const {
  std::lock_guard lk(m_);
  return translations_;
}
void FakePlatform::set_dead_key(uint16_t keycode, uint32_t state) {
  std::lock_guard lk(m_);
  // There is one dead key at a time; a second call replaces the first.
  dead_key_.emplace(keycode, state);
}

void FakePlatform::set_double_click_interval(std::optional<double> seconds) {
  std::lock_guard lk(m_);
  double_click_ = seconds;
}

void FakePlatform::enqueue(uint64_t due, std::move_only_function<void()> task) {
  std::lock_guard lk(m_);
  // seq_ grows with each task and settles ties, so tasks due at the same time run in the order
  // they were queued.
  tasks_.push_back(Task{due, seq_++, std::move(task)});
}

// The task is returned rather than run, so that the caller can run it without the lock and the
// task can queue more work. With tasks due at 30, 10 and 10, queued in that order, and a limit of
// 20, the second is taken first, then the third; the first stays.
std::optional<std::move_only_function<void()>> FakePlatform::pop_due(uint64_t limit) {
  std::lock_guard lk(m_);
  auto best = tasks_.end();
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
    if (it->due <= limit && (best == tasks_.end() || std::tie(it->due, it->seq) < std::tie(best->due, best->seq)))
      best = it;
  if (best == tasks_.end()) return std::nullopt;
  // An overdue task must not turn the clock back: one due at 1000 that is popped at 1500 leaves
  // the clock at 1500.
  now_ = std::max(now_, best->due);
  auto run = std::move(best->run);
  tasks_.erase(best);
  return run;
}

size_t FakePlatform::drain() {
  size_t n = 0;
  // The queue is searched again after each task, which is how tasks queued by a task get their
  // turn. One that keeps queueing itself with no delay would keep this loop going forever.
  while (auto task = pop_due(now())) {
    (*task)();
    ++n;
  }
  return n;
}

void FakePlatform::advance(uint64_t ms) {
  // The end is fixed before anything runs. From 1,000,000, advance(100) runs a task due at
  // 1,000,030; if that queues another with a delay of 50, it runs at 1,000,080 in the same call,
  // while one due at 1,000,130 stays pending.
  uint64_t target = now() + ms;
  while (auto task = pop_due(target)) (*task)();
  std::lock_guard lk(m_);
  // Popping moves the clock only as far as the last task's due time, so the rest of the interval
  // is added here.
  now_ = target;
}

size_t FakePlatform::pending() const {
  std::lock_guard lk(m_);
  return tasks_.size();
}
uint64_t FakePlatform::now() const {
  std::lock_guard lk(m_);
  return now_;
}
std::vector<DelayedTask> FakePlatform::delayed() const {
  std::lock_guard lk(m_);
  return delayed_;
}

std::vector<std::string> FakePlatform::log_lines() const {
  std::lock_guard lk(m_);
  return log_;
}
size_t FakePlatform::log_count(std::string_view line) const {
  std::lock_guard lk(m_);
  // Counts whole lines that are equal to the text, not lines that contain it.
  return static_cast<size_t>(std::count(log_.begin(), log_.end(), line));
}
void FakePlatform::clear_log() {
  std::lock_guard lk(m_);
  log_.clear();
}

// --- the services ---

std::vector<DisplayId> FakePlatform::online_displays() {
  std::lock_guard lk(m_);
  std::vector<DisplayId> ids;
  for (auto& d : displays_) ids.push_back(d.id);
  return ids;
}

std::optional<std::string> FakePlatform::display_uuid_text(DisplayId display) {
  std::lock_guard lk(m_);
  auto* d = find(display);
  // An unknown display gives the same answer as a known one without a UUID.
  if (!d) return std::nullopt;
  return d->uuid;
}

uint32_t FakePlatform::gamma_table_capacity(DisplayId display) {
  std::lock_guard lk(m_);
  auto* d = find(display);
  return d ? d->capacity : 0;
}

PlatformError FakePlatform::get_transfer_table(DisplayId display, uint32_t capacity, std::span<float> red,
                                               std::span<float> green, std::span<float> blue,
                                               uint32_t& sample_count) {
  std::lock_guard lk(m_);
  // Cleared before the checks, so a failed read never leaves an old count with the caller.
  sample_count = 0;
  auto* d = find(display);
  if (!d || d->fail_read) return kFailure;
  // The shortest of the limits wins: a 256-sample table read with capacity 256 into spans of 16
  // yields 16 samples.
  size_t n = std::min<size_t>({capacity, d->table.red.size(), red.size(), green.size(), blue.size()});
  std::copy_n(d->table.red.begin(), n, red.begin());
  std::copy_n(d->table.green.begin(), n, green.begin());
  std::copy_n(d->table.blue.begin(), n, blue.begin());
  sample_count = static_cast<uint32_t>(n);
  return kSuccess;
}

PlatformError FakePlatform::set_transfer_table(DisplayId display, std::span<const float> red,
                                               std::span<const float> green, std::span<const float> blue) {
  std::lock_guard lk(m_);
  // Journalled before the checks, so refused writes and writes to unknown displays show up as
  // well.
  journal_.push_back("set_transfer_table " + std::to_string(display));
  auto* d = find(display);
  if (!d) return kFailure;
  auto zero = [](std::span<const float> v) { return std::all_of(v.begin(), v.end(), [](float f) { return f == 0; }); };
  // With only_black set, a write of all zeros returns the error while a ramp still goes through;
  // without it, both fail.
  if (d->write_error != kSuccess && (!d->only_black || (zero(red) && zero(green) && zero(blue))))
    return d->write_error;
  d->table = GammaTable{{red.begin(), red.end()}, {green.begin(), green.end()}, {blue.begin(), blue.end()}};
  return kSuccess;
}

void FakePlatform::restore_color_sync_settings() {
  std::lock_guard lk(m_);
  journal_.push_back("restore_color_sync_settings");
  // Resets every display, not just those whose tables were changed.
  for (auto& d : displays_) d.table = linear_ramp(d.capacity);
}

PlatformError FakePlatform::register_reconfiguration_callback(ReconfigurationCallback callback, void* user) {
  std::lock_guard lk(m_);
  journal_.push_back("register_reconfiguration_callback");
  if (registration_error_ != kSuccess) return registration_error_;
  // Duplicates are kept: a pair registered twice is called twice per notification, and each
  // removal takes out one entry.
  callbacks_.emplace_back(callback, user);
  return kSuccess;
}

PlatformError FakePlatform::remove_reconfiguration_callback(ReconfigurationCallback callback, void* user) {
  std::lock_guard lk(m_);
  journal_.push_back("remove_reconfiguration_callback");
  // Both the function and its user pointer must match. A pair that is not registered is ignored,
  // and the call still reports success.
  auto it = std::find(callbacks_.begin(), callbacks_.end(), std::pair{callback, user});
  if (it != callbacks_.end()) callbacks_.erase(it);
  return kSuccess;
}

EventSourceRef FakePlatform::create_source(SourceStateId state) {
  std::lock_guard lk(m_);
  if (fail_sources_) return nullptr;
  return std::make_shared<const EventSource>(EventSource{state});
}

namespace {
EventRef new_event(const EventSource* source, EventType type) {
  auto e = std::make_unique<Event>();
  e->type = type;
  // An event made without a source is marked with the HidSystem state.
  auto state = source ? source->state : SourceStateId::HidSystem;
  e->set_integer_field(kFieldSourceStateId, static_cast<int64_t>(state));
  return e;
}
}  // namespace

EventRef FakePlatform::create_event(const EventSource* source) {
  std::lock_guard lk(m_);
  if (fail_events_) return nullptr;
  auto e = new_event(source, EventType::Null);
  // The event carries the location last given to set_pointer, so a caller can learn the pointer
  // position from a blank event.
  e->location = pointer_;
  return e;
}

EventRef FakePlatform::create_keyboard_event(const EventSource* source, uint16_t keycode, bool key_down) {
  std::lock_guard lk(m_);
  if (fail_events_) return nullptr;
  auto e = new_event(source, key_down ? EventType::KeyDown : EventType::KeyUp);
  e->keycode = keycode;
  e->key_down = key_down;
  e->flags = keyboard_flags_;
  e->location = pointer_;
  return e;
}

EventRef FakePlatform::create_mouse_event(const EventSource* source, EventType type, Point location,
                                          uint32_t button) {
  std::lock_guard lk(m_);
  if (fail_events_) return nullptr;
  auto e = new_event(source, type);
  // The location comes from the caller; pointer_ is neither used nor moved.
  e->location = location;
  e->mouse_button = button;
  return e;
}

EventRef FakePlatform::create_scroll_wheel_event(const EventSource* source, ScrollUnit unit, uint32_t wheel_count,
                                                 int32_t wheel1, int32_t wheel2) {
  std::lock_guard lk(m_);
  if (fail_events_) return nullptr;
  auto e = new_event(source, EventType::ScrollWheel);
  e->scroll_unit = unit;
  e->wheel_count = wheel_count;
  // Both wheel values are kept whatever wheel_count says, and the third is always 0.
  e->wheels = {wheel1, wheel2, 0};
  e->location = pointer_;
  return e;
}

void FakePlatform::post(TapLocation location, const Event& event) {
  std::lock_guard lk(m_);
  // Posting only records a copy; the event is not passed to the tap.
  posted_.push_back(PostedEvent{location, event});
}

TapHandle FakePlatform::create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                                   uint64_t event_mask, TapCallback callback, void* user) {
  std::lock_guard lk(m_);
  journal_.push_back("create_tap");
  // Stored before the failure check, so a test can inspect a request that was refused.
  last_tap_request_ = TapRequest{location, placement, options, event_mask};
  if (fail_taps_) return 0;
  Tap t;
  // Taps and run-loop sources draw from one counter that starts at 1, which leaves 0 free to mean
  // failure.
  t.handle = next_handle_++;
  t.request = *last_tap_request_;
  t.callback = callback;
  t.user = user;
  // Only one tap exists at a time, so a new one replaces the old. It starts disabled and
  // unattached.
  tap_ = t;
  return t.handle;
}

void FakePlatform::enable_tap(TapHandle tap, bool enable) {
  std::lock_guard lk(m_);
  journal_.push_back(enable ? "enable_tap" : "disable_tap");
  // A stale handle is journalled but changes nothing, here and in the other tap calls.
  if (tap_ && tap_->handle == tap) tap_->enabled = enable;
}

RunLoopSourceHandle FakePlatform::create_run_loop_source(TapHandle tap) {
  std::lock_guard lk(m_);
  journal_.push_back("create_run_loop_source");
  if (fail_run_loop_sources_ || !tap_ || tap_->handle != tap) return 0;
  tap_->source = next_handle_++;
  return tap_->source;
}

void FakePlatform::add_to_main_run_loop(RunLoopSourceHandle source) {
  std::lock_guard lk(m_);
  journal_.push_back("add_to_main_run_loop");
  // A tap without a run-loop source holds 0 there, so the check on `source` keeps a refused handle
  // of 0 from matching it.
  if (tap_ && source && tap_->source == source) tap_->attached = true;
}

void FakePlatform::remove_from_main_run_loop(RunLoopSourceHandle source) {
  std::lock_guard lk(m_);
  journal_.push_back("remove_from_main_run_loop");
  if (tap_ && source && tap_->source == source) tap_->attached = false;
}

void FakePlatform::release_tap(TapHandle tap) {
  std::lock_guard lk(m_);
  journal_.push_back("release_tap");
  // Dropping the tap also discards its source handle and its attached and enabled state.
  if (tap_ && tap_->handle == tap) tap_.reset();
}

// Only the journal changes; an attached tap stays attached until remove_from_main_run_loop or
// release_tap.
void FakePlatform::release_run_loop_source(RunLoopSourceHandle) {
  std::lock_guard lk(m_);
  journal_.push_back("release_run_loop_source");
}

InputSourceRef FakePlatform::copy_current(CurrentSource which) {
  std::lock_guard lk(m_);
  auto it = sources_.find(which);
  return it == sources_.end() ? nullptr : it->second;
}

uint32_t FakePlatform::keyboard_type() { return 40; }

PlatformError FakePlatform::translate_key(const KeyLayoutData& layout, uint16_t keycode, KeyAction action,
                                          uint32_t modifier_key_state, uint32_t keyboard_type, uint32_t options,
                                          uint32_t& dead_key_state, size_t max_length, std::u16string& out) {
  std::optional<std::pair<uint16_t, uint32_t>> dead_key;
  {
    std::lock_guard lk(m_);
    // Recorded before any check and before dead_key_state is overwritten, so failed calls count
    // too and the incoming state is kept.
    translations_.push_back(
        TranslationCall{keycode, action, modifier_key_state, keyboard_type, options, dead_key_state, max_length});
    dead_key = dead_key_;
  }
  out.clear();
  auto* us = dynamic_cast<const UsAnsiLayout*>(&layout);
  // Only the built-in layout can be translated. Any other layout, or a key code of 128 or more,
  // fails with `out` empty and dead_key_state untouched.
  if (!us || keycode >= us->typed.size()) return kFailure;
  if (dead_key && dead_key->first == keycode) {
    // After set_dead_key(14, 7), key 14 types nothing and leaves state 7; key 0 then types "a" and
    // sets the state back to 0.
    dead_key_state = dead_key->second;
    return kSuccess;
  }
  dead_key_state = 0;
  // Any modifier at all makes the key type nothing, yet the call still succeeds.
  if (modifier_key_state == 0) out = us->typed[keycode].substr(0, max_length);
  return kSuccess;
}

std::optional<double> FakePlatform::double_click_interval() {
  std::lock_guard lk(m_);
  return double_click_;
}

// No lock is needed, since main_thread_ is set in the constructor and not changed afterwards.
bool FakePlatform::is_main_thread() { return std::this_thread::get_id() == main_thread_; }

// Even on the main thread the task waits for drain or advance.
void FakePlatform::async(std::move_only_function<void()> task) { enqueue(now(), std::move(task)); }

void FakePlatform::after(std::chrono::milliseconds delay, std::move_only_function<void()> task) {
  // A negative delay counts as 0; cast directly to unsigned it would become an enormous one.
  uint64_t ms = static_cast<uint64_t>(std::max<int64_t>(delay.count(), 0));
  // Read once, so the recorded time and the due time agree, and read before locking, because now()
  // takes m_ itself.
  uint64_t at = now();
  {
    std::lock_guard lk(m_);
    delayed_.push_back(DelayedTask{at, ms});
  }
  enqueue(at + ms, std::move(task));
}

void FakePlatform::sync(const std::function<void()>& task) {
  // On the main thread the task runs at once, ahead of anything already queued.
  if (is_main_thread()) {
    task();
    return;
  }
  queue_and_wait(*this, task);
}

uint64_t FakePlatform::monotonic_ms() { return now(); }

void FakePlatform::write(std::string_view line) {
  std::lock_guard lk(m_);
  log_.emplace_back(line);
}

}  // namespace standin::fake
