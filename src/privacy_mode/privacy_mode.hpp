// Privacy mode as the rest of the program sees it: implementations of
// `PrivacyModeImpl` registered by key in `privacy_mode_registry`, and one
// object at a time installed as `current_privacy_mode_impl`. An object
// remembers which connection owns privacy mode and refuses the others; the
// only implementation, `MacPrivacyMode`, drives the native side.
//
// Lock order: the current object, then the registry, then the native lock.
// Everything runs on the main thread: an entry point called from another
// thread hands its whole operation to the main queue with one sync call
// before it takes any of these locks, and nobody holding one of them waits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/messages/nested.hpp"

namespace corvane::privacy_mode {

struct PrivacyModeError {
  std::string message;
  friend bool operator==(const PrivacyModeError&, const PrivacyModeError&) = default;
};
template <class T>
using PrivacyResult = std::expected<T, PrivacyModeError>;

class PrivacyModeImpl {
 public:
  virtual ~PrivacyModeImpl() = default;  // the release
  virtual PrivacyResult<void> prepare() = 0;
  virtual bool turns_on_async() const = 0;
  virtual void clear() = 0;
  virtual PrivacyResult<bool> turn_on(int32_t conn_id) = 0;
  virtual PrivacyResult<void> turn_off(int32_t conn_id, ipc::messages::PrivacyModeState state) = 0;
  virtual int32_t owner_conn_id() const = 0;
  virtual std::string_view impl_key() const = 0;
  virtual PrivacyResult<bool> check_turn_on(int32_t conn_id) const = 0;
  virtual PrivacyResult<void> check_turn_off(int32_t conn_id) const = 0;
};

using PrivacyModeConstructor = std::unique_ptr<PrivacyModeImpl> (*)(std::string_view key);

inline constexpr std::string_view kMacPrivacyModeKey = "privacy_mode_impl_macos";
// The option naming the implementation to use.
inline constexpr std::string_view kPrivacyModeImplKeyOption = "privacy-mode-impl-key";

// A new object under the key, not owned; touches nothing native.
std::unique_ptr<PrivacyModeImpl> new_mac_privacy_mode(std::string_view key);

// One option of the copy of the merged options taken at first use; empty
// when absent.
std::string ui_option(const std::string& key);

// Turns privacy mode off for the connection (0: whoever owns it) through the
// installed object; nullopt when none is installed.
std::optional<PrivacyResult<void>> turn_off_privacy_mode(int32_t conn_id, ipc::messages::PrivacyModeState state);
// Installs the implementation registered under the key, unless it is the
// installed one; an unregistered key changes nothing.
void switch_privacy_mode_impl(std::string key);

// The key of the installed object; nullopt when none is installed.
std::optional<std::string> installed_privacy_mode_impl_key();
// Runs `operation` on the installed object (null when none) under its lock,
// on the main thread.
void with_current_privacy_mode_impl(const std::function<void(PrivacyModeImpl*)>& operation);

}  // namespace corvane::privacy_mode
