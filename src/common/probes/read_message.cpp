/*
 * Pulls payloads from a stream and parses each into an envelope, stopping at the first wanted one
 * or the first failure.
 */
#include "common/probes/read_message.hpp"

namespace corvane::common::probes {

boost::asio::awaitable<std::optional<vyx_common::RendezvousEnvelope>> read_message_within(
    vyx_common::MessageStream& stream, std::optional<uint64_t> timeout_ms) {
  uint64_t timeout = timeout_ms.value_or(kDefaultReadTimeoutMs);
  for (int pass = 0; pass < 2; ++pass) {
    auto payload = co_await vyx_common::next_payload_within(stream, timeout);
    // Both optional layers must hold a value before the double dereference below; either being
    // empty ends the read.
    if (!payload || !*payload) co_return std::nullopt;
    auto envelope = vyx_common::parse_rendezvous_envelope(**payload);
    if (!envelope) co_return std::nullopt;
    if (envelope->member_field() != vyx_common::kSkippedReplyField) co_return std::move(*envelope);
  }
  co_return std::nullopt;
}

}  // namespace corvane::common::probes
