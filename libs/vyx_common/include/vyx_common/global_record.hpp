// A process-wide settings record behind a reader-writer lock, with the
// generation counting and the install and store steps every record shares.
// Lock order and the records themselves: see config.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace vyx_common {

// A process-wide record and its reader-writer lock. Every change of the
// value happens under the write lock and is committed before the lock is
// released: the generation is bumped and the record stored (or, for a
// hand-over, handed to a later store_*_state call).
template <class T>
struct GlobalRecord {
  std::shared_mutex lock;
  T value;
  // Bumped under the write lock by every change, so that a reader can tell
  // without locking whether what it derived from the value is still current.
  std::atomic<uint64_t> generation{0};
  // Serialises the record's file writes; a leaf lock (nothing else is taken
  // while it is held). `stored_generation` is the state the file holds.
  std::mutex store_lock;
  uint64_t stored_generation = 0;
};

// A record's value as of one generation.
template <class T>
struct RecordState {
  T value;
  uint64_t generation = 0;
};

// Writes `state` with `store` unless the file already holds a later
// generation: a store overtaken by a newer one writes nothing, so the file
// never goes back to an older state.
template <class T, class Store>
void store_record_state(GlobalRecord<T>& g, const RecordState<T>& state, Store&& store) {
  std::lock_guard lk(g.store_lock);
  if (state.generation <= g.stored_generation) return;
  store(state.value);
  g.stored_generation = state.generation;
}

// Under the write lock, after changing g.value: a new generation, stored.
template <class T, class Store>
void commit_record(GlobalRecord<T>& g, Store&& store) {
  const uint64_t generation = g.generation.fetch_add(1) + 1;
  std::lock_guard lk(g.store_lock);
  store(g.value);
  g.stored_generation = generation;
}

// Runs f(const T&) under the read lock.
template <class T, class F>
auto read_record(GlobalRecord<T>& g, F&& f) {
  std::shared_lock lk(g.lock);
  return f(static_cast<const T&>(g.value));
}

// Runs f(T&) under the write lock; commits the record with `commit` when f
// returns true and `fits` accepts the changed record. A change `fits`
// refuses is undone (the record is put back as it was) and gives false.
template <class T, class F, class Fits, class Commit>
bool update_record(GlobalRecord<T>& g, F&& f, Fits&& fits, Commit&& commit) {
  std::unique_lock lk(g.lock);
  T before = g.value;
  if (!f(g.value)) return false;
  if (!fits(static_cast<const T&>(g.value))) {
    g.value = std::move(before);
    return false;
  }
  commit(g);
  return true;
}

// A copy of the record with its generation, under the read lock.
template <class T>
RecordState<T> record_state(GlobalRecord<T>& g) {
  std::shared_lock lk(g.lock);
  return {g.value, g.generation.load()};
}

// Puts `value` in place under the write lock (readers see it at once) and
// returns the state to store; none, and nothing changed, when it was equal.
// Taken by reference and the state built in place: each move of a record
// wipes its secrets, and a hand-over pays for every one on the service's
// thread.
template <class T>
std::optional<RecordState<T>> install_record(GlobalRecord<T>& g, T&& value) {
  std::unique_lock lk(g.lock);
  if (g.value == value) return std::nullopt;
  g.value = std::move(value);
  return std::optional<RecordState<T>>(std::in_place, g.value, g.generation.fetch_add(1) + 1);
}

// `install` then `store_state` on what it installed; true when the record
// changed.
template <class T, class Install, class StoreState>
bool replace_record(T value, Install&& install, StoreState&& store_state) {
  auto installed = install(std::move(value));
  if (!installed) return false;
  store_state(*installed);
  return true;
}

}  // namespace vyx_common
