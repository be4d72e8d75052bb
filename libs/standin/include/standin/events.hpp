// Input events as the desktop platform offers them: event sources by state,
// keyboard, mouse and scroll-wheel events with their integer fields and
// flags, posting at a tap location, and event taps that filter the platform's
// input in the main run loop.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace standin {

enum class EventType : uint32_t {
  Null = 0,
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  ScrollWheel = 22,
  TabletPointer = 23,
  TabletProximity = 24,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
  // Notifications a tap receives when the platform switched it off.
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

// The mask bit of an event type, as taps select them.
constexpr uint64_t event_mask_bit(EventType type) { return uint64_t{1} << static_cast<uint32_t>(type); }

enum class SourceStateId : int32_t { Private = -1, CombinedSession = 0, HidSystem = 1 };
enum class TapLocation : uint32_t { Hid = 0, Session = 1, AnnotatedSession = 2 };
enum class TapPlacement : uint32_t { HeadInsert = 0, TailAppend = 1 };
enum class TapOptions : uint32_t { Default = 0, ListenOnly = 1 };
enum class ScrollUnit : uint32_t { Pixel = 0, Line = 1 };

// Integer fields every event carries.
inline constexpr uint32_t kFieldSourceUserData = 42;
inline constexpr uint32_t kFieldSourceStateId = 45;

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct EventSource {
  SourceStateId state = SourceStateId::CombinedSession;
};
// Retaining a source is copying the reference.
using EventSourceRef = std::shared_ptr<const EventSource>;

// One event. A plain value: the platform fills what the kind of event has.
struct Event {
  EventType type = EventType::Null;
  uint64_t flags = 0;
  Point location;
  uint16_t keycode = 0;  // keyboard events
  bool key_down = false;
  uint32_t mouse_button = 0;  // mouse events
  ScrollUnit scroll_unit = ScrollUnit::Pixel;  // scroll-wheel events
  uint32_t wheel_count = 0;
  std::array<int32_t, 3> wheels{};
  std::map<uint32_t, int64_t> fields;  // integer fields; absent ones read 0

  int64_t integer_field(uint32_t field) const {
    auto it = fields.find(field);
    return it == fields.end() ? 0 : it->second;
  }
  void set_integer_field(uint32_t field, int64_t value) { fields[field] = value; }
};
// An event is owned by one reference; dropping it releases the event.
using EventRef = std::unique_ptr<Event>;

class Events {
 public:
  virtual ~Events() = default;

  // A new source with that state; null when the platform refuses.
  virtual EventSourceRef create_source(SourceStateId state) = 0;
  // A blank event from the source (null source: the platform's own), whose
  // location is the pointer's current one; null on failure.
  virtual EventRef create_event(const EventSource* source) = 0;
  virtual EventRef create_keyboard_event(const EventSource* source, uint16_t keycode, bool key_down) = 0;
  virtual EventRef create_mouse_event(const EventSource* source, EventType type, Point location,
                                      uint32_t button) = 0;
  // Wheel 1 is vertical, wheel 2 horizontal.
  virtual EventRef create_scroll_wheel_event(const EventSource* source, ScrollUnit unit, uint32_t wheel_count,
                                             int32_t wheel1, int32_t wheel2) = 0;
  // Posts a copy of the event at the location; the caller keeps its reference.
  virtual void post(TapLocation location, const Event& event) = 0;
};

// Event taps. Handles are 0 for none.
using TapHandle = uint64_t;
using RunLoopSourceHandle = uint64_t;
using TapProxy = void*;
// Returns the event to let it through (possibly changed) or null to drop it.
// For the two "disabled" notifications the event may be null.
using TapCallback = Event* (*)(TapProxy proxy, EventType type, Event* event, void* user);

class Taps {
 public:
  virtual ~Taps() = default;

  // A new tap (disabled until enabled and attached); 0 when refused.
  virtual TapHandle create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                               uint64_t event_mask, TapCallback callback, void* user) = 0;
  virtual void enable_tap(TapHandle tap, bool enable) = 0;
  // The run-loop source that delivers the tap's events; 0 on failure.
  virtual RunLoopSourceHandle create_run_loop_source(TapHandle tap) = 0;
  // Adds the source to, or removes it from, the main run loop in the common modes.
  virtual void add_to_main_run_loop(RunLoopSourceHandle source) = 0;
  virtual void remove_from_main_run_loop(RunLoopSourceHandle source) = 0;
  virtual void release_tap(TapHandle tap) = 0;
  virtual void release_run_loop_source(RunLoopSourceHandle source) = 0;
};

}  // namespace standin
