/*
 * Decides which connection holds privacy mode and passes its requests to the native side. Each
 * public operation moves to the main thread, locks the current slot and calls the object in it,
 * which compares connection ids before it touches the native state. The first access to the slot
 * builds that object from the option's key through the registry of constructors; a later switch
 * destroys it and installs another.
 */
#include "privacy_mode/privacy_mode.hpp"

#include <functional>
#include <map>
#include <mutex>

#include "platform/privacy_native/privacy_native.hpp"
#include "standin/services.hpp"
#include "vyx_common/config2.hpp"

namespace corvane::privacy_mode {
namespace {

using ipc::messages::PrivacyModeState;
using platform::privacy_native::MacSetPrivacyMode;

class MacPrivacyMode final : public PrivacyModeImpl {
 public:
  explicit MacPrivacyMode(std::string_view key) : impl_key_(key) {}
  // The native state is shared by the whole process, so destroying any object of this class turns
  // privacy mode off, even one that never turned it on. A failed restore goes unreported here.
  ~MacPrivacyMode() override {
    MacSetPrivacyMode(false);
    conn_id_ = 0;
  }

  PrivacyResult<void> prepare() override { return {}; }
  bool turns_on_async() const override { return false; }

  void clear() override {
    MacSetPrivacyMode(false);
    conn_id_ = 0;
  }

  // With no owner, connection 7 turns the native side on and is recorded; connection 9 is then
  // refused, while a repeat from 7 asks the native side again instead of relying on the recorded
  // id.
  PrivacyResult<bool> turn_on(int32_t c) override {
    if (c == conn_id_) {
      if (c == 0) return true;
      // The native side may have shut itself down since; it returns at once
      // while still on. A shut-down privacy mode is never reported as on.
      if (MacSetPrivacyMode(true)) return true;
      // Ownership is given up with the failure, so the next connection can try instead of being
      // told that privacy mode is occupied.
      conn_id_ = 0;
      return std::unexpected(PrivacyModeError{"Failed to turn on privacy mode"});
    }
    if (conn_id_ != 0) return std::unexpected(PrivacyModeError{"Privacy occupied by another one."});
    if (!MacSetPrivacyMode(true)) return std::unexpected(PrivacyModeError{"Failed to turn on privacy mode"});
    // Recorded only after the native side succeeded; a failed attempt leaves the object without an
    // owner.
    conn_id_ = c;
    return true;
  }

  PrivacyResult<void> turn_off(int32_t c, PrivacyModeState) override {
    if (auto refused = check_turn_off(c); !refused) return refused;
    // On failure the owner stays recorded: it can try again, and other connections are still
    // refused.
    if (!MacSetPrivacyMode(false)) return std::unexpected(PrivacyModeError{"Failed to turn off privacy mode"});
    conn_id_ = 0;
    return {};
  }

  int32_t owner_conn_id() const override { return conn_id_; }
  std::string_view impl_key() const override { return impl_key_; }

  // Three answers: true for the present owner, false when nobody owns privacy mode, an error when
  // another connection does. With owner 7, id 7 gets true and id 9 the error.
  PrivacyResult<bool> check_turn_on(int32_t c) const override {
    if (c == conn_id_) return true;
    if (conn_id_ == 0) return false;
    return std::unexpected(PrivacyModeError{"Privacy occupied by another one."});
  }

  PrivacyResult<void> check_turn_off(int32_t c) const override {
    // Only two different non-zero ids clash. With owner 7, id 9 is refused while 7 and 0 pass;
    // with no owner every id passes, and `turn_off` still calls the native side.
    if (c != 0 && conn_id_ != 0 && c != conn_id_)
      return std::unexpected(PrivacyModeError{"Failed to turn off privacy mode that belongs to someone else."});
    return {};
  }

 private:
  // An owned copy, so the caller's key need not outlive the constructor. `impl_key` returns a view
  // into it that dies with the object, which is why `installed_privacy_mode_impl_key` copies the
  // text while the lock is held.
  std::string impl_key_;
  // 0 means that no connection owns privacy mode.
  int32_t conn_id_ = 0;
};

// Process-wide values, created on first use and never destroyed (tasks on
// the main queue may still reach them at exit).
struct Registry {
  // Second in the lock order: after the current object's, before the native lock.
  std::mutex mutex;
  std::map<std::string, PrivacyModeConstructor, std::less<>> constructors;
};

Registry& privacy_mode_registry() {
  // The map is filled inside the static's initialiser, and C++ makes concurrent first callers wait
  // for that, so the insertion needs no lock.
  static Registry& registry = *[] {
    auto* r = new Registry;
    r->constructors.emplace(std::string(kMacPrivacyModeKey), new_mac_privacy_mode);
    return r;
  }();
  return registry;
}

struct UiOptions {
  std::mutex mutex;
  vyx_common::OptionValues options;
};

UiOptions& ui_options() {
  static UiOptions& u = *new UiOptions{{}, vyx_common::config2_options()};
  return u;
}

const std::string& default_privacy_mode_impl_key() {
  static const std::string& key = *new std::string(kMacPrivacyModeKey);
  return key;
}

struct CurrentImpl {
  // First in the lock order: then the registry's, then the native lock.
  std::mutex mutex;
  std::unique_ptr<PrivacyModeImpl> impl;
};

// Looks the registry up before anyone can hold the current object's lock.
std::unique_ptr<PrivacyModeImpl> init_current_privacy_mode_impl() {
  std::string key = ui_option(std::string(kPrivacyModeImplKeyOption));
  // An absent option reads as an empty string and falls back to the default key like any other
  // unknown value.
  if (key != kMacPrivacyModeKey) key = default_privacy_mode_impl_key();
  auto& registry = privacy_mode_registry();
  std::lock_guard lk(registry.mutex);
  auto it = registry.constructors.find(key);
  return it == registry.constructors.end() ? nullptr : it->second(key);
}

CurrentImpl& current_privacy_mode_impl() {
  static CurrentImpl& current = *new CurrentImpl{{}, init_current_privacy_mode_impl()};
  return current;
}

}  // namespace

std::unique_ptr<PrivacyModeImpl> new_mac_privacy_mode(std::string_view key) {
  return std::make_unique<MacPrivacyMode>(key);
}

std::string ui_option(const std::string& key) {
  auto& u = ui_options();
  std::lock_guard lk(u.mutex);
  auto it = u.options.find(key);
  return it == u.options.end() ? std::string() : it->second;
}

std::optional<PrivacyResult<void>> turn_off_privacy_mode(int32_t conn_id, PrivacyModeState state) {
  return standin::on_main_thread([&]() -> std::optional<PrivacyResult<void>> {
    auto& current = current_privacy_mode_impl();
    std::lock_guard lk(current.mutex);
    if (!current.impl) return std::nullopt;
    return current.impl->turn_off(conn_id, state);
  });
}

void switch_privacy_mode_impl(std::string key) {
  standin::on_main_thread([&] {
    auto& current = current_privacy_mode_impl();
    std::lock_guard lk(current.mutex);
    // Reinstalling the same key would destroy the object and turn privacy mode off under its
    // owner.
    if (current.impl && current.impl->impl_key() == key) return;
    auto& registry = privacy_mode_registry();
    std::lock_guard registry_lk(registry.mutex);
    auto it = registry.constructors.find(key);
    if (it == registry.constructors.end()) return;
    // Built before the old object is released, so an unregistered key or a throwing constructor
    // leaves the old one in place. The new object starts without an owner.
    auto fresh = it->second(key);
    current.impl.reset();  // the old object turns privacy mode off
    current.impl = std::move(fresh);
  });
}

std::optional<std::string> installed_privacy_mode_impl_key() {
  std::optional<std::string> key;
  with_current_privacy_mode_impl([&](PrivacyModeImpl* impl) {
    if (impl) key = std::string(impl->impl_key());
  });
  return key;
}

// The slot's mutex is not recursive, so `operation` must not call back into the functions here
// that lock it. It must not keep the pointer either: a later switch destroys the object.
void with_current_privacy_mode_impl(const std::function<void(PrivacyModeImpl*)>& operation) {
  standin::on_main_thread([&] {
    auto& current = current_privacy_mode_impl();
    std::lock_guard lk(current.mutex);
    operation(current.impl.get());
  });
}

}  // namespace corvane::privacy_mode
