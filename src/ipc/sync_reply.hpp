// The SyncConfig reply frame, encoded once and reused: a read answers with
// the same bytes until a record changes, so the frame is kept with the
// generations of the two records it was built from.
#pragma once

#include <cstdint>
#include <memory>

#include "vyx_common/bytes_codec.hpp"

namespace corvane::ipc {

// One encoded reply (frame header and payload). It carries the records'
// secrets, so its bytes are wiped when the last holder releases it.
class SyncReplyFrame {
 public:
  SyncReplyFrame(vyx_common::Bytes frame, uint64_t config_generation, uint64_t config2_generation);
  SyncReplyFrame(const SyncReplyFrame&) = delete;
  SyncReplyFrame& operator=(const SyncReplyFrame&) = delete;
  ~SyncReplyFrame();

  const vyx_common::Bytes& bytes() const { return frame_; }
  bool current(uint64_t config_generation, uint64_t config2_generation) const {
    return config_generation == config_generation_ && config2_generation == config2_generation_;
  }

 private:
  vyx_common::Bytes frame_;
  uint64_t config_generation_;
  uint64_t config2_generation_;
};

// The reply frame with the records in force: the kept one while both
// generations are unchanged, else a new one built from copies taken under
// each record's read lock (and kept). Null when the records are too large
// for one frame. Safe from any thread.
std::shared_ptr<const SyncReplyFrame> current_sync_reply();

}  // namespace corvane::ipc
