/*
 * Holds one process-wide flag, created on first use and read under the lock stored beside it.
 */
#include "dava_http/sync/sync.hpp"

#include "vyx_common/process_global.hpp"

namespace corvane::dava_http::sync {

SyncModuleFlag& sync_module_flag() {
  static vyx_common::NoDestructor<SyncModuleFlag> f;
  return *f;
}

bool read_sync_module_flag() {
  auto& f = sync_module_flag();
  std::lock_guard lk(f.lock);
  return f.value;
}

}  // namespace corvane::dava_http::sync
