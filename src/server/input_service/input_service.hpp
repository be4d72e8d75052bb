// The record of simulated keys that are down, and their release: keys left
// pressed by a remote session that ended abnormally are let go, by age or all
// at once at exit. Releases run on the main queue. Logs under
// "libcorvane::server::input_service".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "tactyl/key.hpp"

namespace corvane::server::input_service {

// A platform key code of a kind; kind 4 is a virtual key code of the desktop
// platform, the only kind released here.
struct NativeKey {
  uint16_t kind;
  uint16_t code;
  friend bool operator==(const NativeKey&, const NativeKey&) = default;
};
// 0-9998: a control-key code; 9999 and above: the character value - 9999.
struct CodedKey {
  uint64_t value;
  friend bool operator==(const CodedKey&, const CodedKey&) = default;
};
using HeldKey = std::variant<NativeKey, CodedKey>;

// Keys held this long are released without force.
inline constexpr uint64_t kHeldKeyTimeoutMs = 360000;

// Inserts the key with the current instant (or refreshes it), or removes it.
void record_key_state(const HeldKey& key, bool down);
// Queues the release of every recorded key (force) or of those held at
// least kHeldKeyTimeoutMs; each is removed from the record first.
void release_held_keys(bool force);
// Releases one key; runs on the main queue.
void release_held_key(HeldKey key);
// The exit hook: releases everything, once per process.
void fix_key_down_timeout_at_exit();

// The key of a control-key code; nullopt for codes without one.
std::optional<tactyl::Key> control_key_for_code(uint64_t code);
// Whether the key is in the record (for tests).
bool is_key_recorded(const HeldKey& key);

}  // namespace corvane::server::input_service

template <>
struct std::hash<corvane::server::input_service::HeldKey> {
  size_t operator()(const corvane::server::input_service::HeldKey& key) const noexcept;
};
