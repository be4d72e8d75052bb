// Holders for process-lifetime globals.
//
// Every process-wide global is a function-local `static NoDestructor<T>`:
// built on first use and never destroyed. Detached threads (the probes, the
// codec check, the key-pair store, logging) may still use these globals while
// the process exits, and static destructors running then would race them.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

namespace vyx_common {

// A T built in place on construction whose destructor never runs.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// A value reachable only under its own mutex. `with` holds the lock
// exclusively; `read` and `snapshot` take it shared when Mutex allows.
template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(T&) under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // Runs f(const T&) under the lock and returns its result.
  template <class F>
  decltype(auto) read(F&& f) const {
    if constexpr (requires(Mutex& m) { m.lock_shared(); }) {
      std::shared_lock lock(mutex_);
      return std::forward<F>(f)(std::as_const(value_));
    } else {
      std::unique_lock lock(mutex_);
      return std::forward<F>(f)(std::as_const(value_));
    }
  }

  T snapshot() const {
    return read([](const T& v) { return v; });
  }

 private:
  mutable Mutex mutex_;
  T value_;
};

}  // namespace vyx_common
