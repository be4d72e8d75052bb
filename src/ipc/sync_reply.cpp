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

// The longest frame header the codec writes.
constexpr size_t kMaxFrameHeader = 4;
// The reply's names, punctuation, numbers and flags, with room to spare.
constexpr size_t kReplyFixedBytes = 512;
// A text byte takes at most six in JSON ("\u00XX"); a byte of a byte array
// at most four ("255,").
constexpr size_t kJsonMaxBytesPerTextByte = 6;
constexpr size_t kJsonMaxBytesPerArrayByte = 4;

// The most the reply's text can take, from the records' lengths: reserved
// at once, the text never grows, so no partial copy of the secrets in it is
// ever freed unwiped.
size_t reply_text_bound(const vyx_common::Config& c, const vyx_common::Config2& c2) {
  size_t texts = c.id.size() + c.enc_id.size() + c.password.size() + c.salt.size() + c2.rendezvous_server.size() +
                 c2.unlock_pin.size() + c2.trusted_devices.size();
  if (c2.socks) texts += c2.socks->proxy.size() + c2.socks->username.size() + c2.socks->password.size();
  size_t entries = 0;
  for (const auto& [k, v] : c.keys_confirmed) texts += k.size(), ++entries;
  for (const auto& [k, v] : c2.options) texts += k.size() + v.size(), ++entries;
  const size_t arrays = c.key_pair.secret_key.size() + c.key_pair.public_key.size();
  // An entry: two quoted texts (or one and a flag), a colon and a comma.
  return kReplyFixedBytes + kJsonMaxBytesPerTextByte * texts + kJsonMaxBytesPerArrayByte * arrays + 9 * entries;
}

using KeptReply = vyx_common::Guarded<std::shared_ptr<const SyncReplyFrame>>;

KeptReply& kept_reply() {
  static vyx_common::NoDestructor<KeptReply> kept;
  return *kept;
}

std::shared_ptr<const SyncReplyFrame> build_reply() {
  // Each copy under its own record's read lock, one after the other.
  auto config = vyx_common::config_state();
  auto config2 = vyx_common::config2_state();
  const size_t bound = reply_text_bound(config.value, config2.value);
  const Data reply(data::SyncConfig{Box<data::SyncConfigPayload>(
      data::SyncConfigPayload(std::move(config.value), std::move(config2.value)))});
  std::string text;
  text.reserve(bound);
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
