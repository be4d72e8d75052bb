#include "dava_http/sync/sync.hpp"

namespace corvane::dava_http::sync {

SyncModuleFlag& sync_module_flag() {
  static auto* f = new SyncModuleFlag;
  return *f;
}

bool read_sync_module_flag() {
  auto& f = sync_module_flag();
  std::lock_guard lk(f.lock);
  return f.value;
}

}  // namespace corvane::dava_http::sync
