/*
 * Keeps a mutex-guarded map from each held key to the monotonic millisecond it was last recorded,
 * and turns entries back into key-up events. A sweep copies the map, drops the entries that are
 * old enough (or all of them when forced) and queues one release per dropped key. On the main
 * queue a native key goes to the platform simulator, while a coded key becomes a keyboard event
 * posted under the shared tactyl lock. The exit hook is the forced sweep behind a once-only flag.
 */
#include "server/input_service/input_service.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/event_simulation/event_simulation.hpp"
#include "standin/services.hpp"
#include "tactyl/tactyl.hpp"
#include "vyx_common/log.hpp"

size_t std::hash<corvane::server::input_service::HeldKey>::operator()(
    const corvane::server::input_service::HeldKey& key) const noexcept {
  using namespace corvane::server::input_service;
  // The kind sits above the 16 bits of the code, so different pairs pack to different integers:
  // kind 4 with code 0x41 gives 0x40041.
  if (auto* native = std::get_if<NativeKey>(&key))
    return std::hash<uint64_t>{}((uint64_t{native->kind} << 16) | native->code);
  // The XOR separates a coded key from a native key that packs to the same integer. A collision
  // would cost only time, since the variant compares its alternative too.
  return std::hash<uint64_t>{}(std::get<CodedKey>(key).value) ^ 0x9e3779b97f4a7c15ull;
}

namespace corvane::server::input_service {
namespace {

constexpr const char* kTarget = "libcorvane::server::input_service";
constexpr uint64_t kFirstCharacterValue = 9999;

using tactyl::KeyKind;

// Control-key codes 1..75 in order.
constexpr std::array<KeyKind, 75> kControlKeys = {
    KeyKind::Alt,        KeyKind::Backspace, KeyKind::CapsLock,  KeyKind::Control,     KeyKind::Delete,
    KeyKind::DownArrow,  KeyKind::End,       KeyKind::Escape,    KeyKind::F1,          KeyKind::F10,
    KeyKind::F11,        KeyKind::F12,       KeyKind::F2,        KeyKind::F3,          KeyKind::F4,
    KeyKind::F5,         KeyKind::F6,        KeyKind::F7,        KeyKind::F8,          KeyKind::F9,
    KeyKind::Home,       KeyKind::LeftArrow, KeyKind::Meta,      KeyKind::Option,      KeyKind::PageDown,
    KeyKind::PageUp,     KeyKind::Return,    KeyKind::RightArrow, KeyKind::Shift,      KeyKind::Space,
    KeyKind::Tab,        KeyKind::UpArrow,   KeyKind::Numpad0,   KeyKind::Numpad1,     KeyKind::Numpad2,
    KeyKind::Numpad3,    KeyKind::Numpad4,   KeyKind::Numpad5,   KeyKind::Numpad6,     KeyKind::Numpad7,
    KeyKind::Numpad8,    KeyKind::Numpad9,   KeyKind::Cancel,    KeyKind::Clear,       KeyKind::Alt,
    KeyKind::Pause,      KeyKind::Kana,      KeyKind::Hangul,    KeyKind::Junja,       KeyKind::Final,
    KeyKind::Hanja,      KeyKind::Kanji,     KeyKind::Convert,   KeyKind::Select,      KeyKind::Print,
    KeyKind::Execute,    KeyKind::Snapshot,  KeyKind::Insert,    KeyKind::Help,        KeyKind::Sleep,
    KeyKind::Separator,  KeyKind::Scroll,    KeyKind::NumLock,   KeyKind::RWin,        KeyKind::Apps,
    KeyKind::Multiply,   KeyKind::Add,       KeyKind::Subtract,  KeyKind::Decimal,     KeyKind::Divide,
    KeyKind::Equals,     KeyKind::NumpadEnter, KeyKind::RightShift, KeyKind::RightControl, KeyKind::RightAlt,
};

struct HeldKeys {
  std::mutex mutex;
  std::unordered_map<HeldKey, uint64_t> down_since_ms;
};

HeldKeys& held_keys() {
  // Never deleted, so a release during static destruction still finds a live mutex and map.
  static HeldKeys& h = *new HeldKeys;
  return h;
}

std::atomic<bool> exit_release_done{false};

bool is_scalar_value(uint32_t c) { return c < 0xD800 || (c > 0xDFFF && c < 0x110000); }

std::optional<tactyl::Key> key_of(const CodedKey& coded) {
  // 9998 is looked up as a control code and yields nullopt; 10096 is character 97, the letter a.
  if (coded.value < kFirstCharacterValue) return control_key_for_code(coded.value);
  auto c = static_cast<uint32_t>(coded.value - kFirstCharacterValue);
  return tactyl::Key::layout(is_scalar_value(c) ? static_cast<char32_t>(c) : U'\0');
}

}  // namespace

std::optional<tactyl::Key> control_key_for_code(uint64_t code) {
  // Code 1 is index 0 and code 75 is index 74; zero must be refused before the subtraction wraps.
  if (code == 0 || code > kControlKeys.size()) return std::nullopt;
  return tactyl::Key::unit(kControlKeys[code - 1]);
}

void record_key_state(const HeldKey& key, bool down) {
  auto& h = held_keys();
  std::lock_guard lk(h.mutex);
  if (down)
    h.down_since_ms[key] = standin::monotonic_ms();
  else
    h.down_since_ms.erase(key);
}

bool is_key_recorded(const HeldKey& key) {
  auto& h = held_keys();
  std::lock_guard lk(h.mutex);
  return h.down_since_ms.contains(key);
}

void release_held_keys(bool force) {
  // The copy lets the lock go before record_key_state takes the same non-recursive mutex.
  std::vector<std::pair<HeldKey, uint64_t>> keys;
  {
    auto& h = held_keys();
    std::lock_guard lk(h.mutex);
    if (h.down_since_ms.empty()) return;
    keys.assign(h.down_since_ms.begin(), h.down_since_ms.end());
  }
  uint64_t now = standin::monotonic_ms();
  for (auto& [key, since] : keys) {
    // A start later than now counts as age 0 instead of wrapping to a huge one. A key held since
    // 1000 stays at 360999 and goes at 361000.
    if (!force && (now < since ? 0 : now - since) < kHeldKeyTimeoutMs) continue;
    record_key_state(key, false);
    standin::main_queue().async([key] { release_held_key(key); });
  }
}

void release_held_key(HeldKey key) {
  if (auto* native = std::get_if<NativeKey>(&key)) {
    namespace sim = platform::event_simulation;
    // A failure is nobody's to report: the key is gone from the record either way.
    (void)sim::simulate_event(sim::KeyRelease{sim::RawKey{native->kind, native->code}});
    return;
  }
  auto k = key_of(std::get<CodedKey>(key));
  if (!k) return;
  {
    auto& shared = tactyl::shared_tactyl();
    std::lock_guard lk(shared.mutex);
    auto& t = shared.tactyl;
    uint16_t code = tactyl::keycode_for_key(t, *k);
    // Without an event source nothing is posted, yet the line below is still logged.
    if (t.source) {
      if (auto event = standin::events().create_keyboard_event(t.source.get(), code, false))
        tactyl::post_event(t.modifier_flags, t.flags_disabled, std::move(event), code);
    }
  }
  LOG_DEBUG(kTarget, "Fixed {} timeout", tactyl::fmt_key_debug(*k));
}

void fix_key_down_timeout_at_exit() {
  if (exit_release_done.load()) return;
  // The exchange decides between threads that both passed the load: one alone sees false and
  // sweeps.
  if (exit_release_done.exchange(true)) return;
  release_held_keys(true);
  LOG_INFO(kTarget, "fix_key_down_timeout_at_exit");
}

}  // namespace corvane::server::input_service
