// The server-synchronisation module's flag. The module runs in other
// processes of the product; here the flag is only read.
#pragma once

#include <mutex>

namespace corvane::dava_http::sync {

struct SyncModuleFlag {
  std::mutex lock;
  bool value = false;
};
SyncModuleFlag& sync_module_flag();
bool read_sync_module_flag();

}  // namespace corvane::dava_http::sync
