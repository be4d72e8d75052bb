#include "ipc/sync_reply.hpp"

#include <mutex>

#include "ipc/messages/data_json.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/process_global.hpp"

namespace corvane::ipc {

using messages::Box;
using messages::Data;
using messages::write_data;
namespace data = messages::data;

namespace {

// The two records of a set-up installation (a key pair written as byte
// arrays, a few options) come to somewhat under 1 KiB of reply text; larger
// records grow the string.
constexpr size_t kReplyTextReserve = 1024;
// The longest frame header the codec writes.
constexpr size_t kMaxFrameHeader = 4;

using KeptReply = vyx_common::Guarded<std::shared_ptr<const SyncReplyFrame>>;

KeptReply& kept_reply() {
  static vyx_common::NoDestructor<KeptReply> kept;
  return *kept;
}

std::shared_ptr<const SyncReplyFrame> build_reply() {
  // Each copy under its own record's read lock, one after the other.
  auto config = vyx_common::config_state();
  auto config2 = vyx_common::config2_state();
  const Data reply(data::SyncConfig{Box<data::SyncConfigPayload>(
      data::SyncConfigPayload(std::move(config.value), std::move(config2.value)))});
  std::string text;
  text.reserve(kReplyTextReserve);
  write_data(text, reply);
  vyx_common::Bytes frame;
  frame.reserve(text.size() + kMaxFrameHeader);
  auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const bool encoded = vyx_common::encode_frame(false, payload, frame).has_value();
  vyx_common::wipe_secret(text);
  if (!encoded) return nullptr;
  return std::make_shared<const SyncReplyFrame>(std::move(frame), config.generation, config2.generation);
}

}  // namespace

SyncReplyFrame::SyncReplyFrame(vyx_common::Bytes frame, uint64_t config_generation, uint64_t config2_generation)
    : frame_(std::move(frame)), config_generation_(config_generation), config2_generation_(config2_generation) {}

SyncReplyFrame::~SyncReplyFrame() { vyx_common::wipe_secret(frame_); }

std::shared_ptr<const SyncReplyFrame> current_sync_reply() {
  auto& kept = kept_reply();
  const uint64_t config_generation = vyx_common::config_generation();
  const uint64_t config2_generation = vyx_common::config2_generation();
  auto current = kept.read([&](const auto& frame) -> std::shared_ptr<const SyncReplyFrame> {
    if (frame && frame->current(config_generation, config2_generation)) return frame;
    return nullptr;
  });
  if (current) return current;
  auto fresh = build_reply();
  if (!fresh) return nullptr;
  kept.with([&](auto& frame) { frame = fresh; });
  return fresh;
}

}  // namespace corvane::ipc
