// Reading the next envelope a caller wants from a message stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vyx_common/message_stream.hpp"
#include "vyx_common/rendezvous_envelope.hpp"

namespace corvane::common::probes {

// The product's read time-out on a rendezvous connection: a server that
// sends nothing for 18 s is given up on.
inline constexpr uint64_t kDefaultReadTimeoutMs = 18000;

// The largest reply payload the probes take on their connections. A
// NatProbeAnswer is a port and a short server list, a few hundred bytes;
// 64 KiB still holds 250 servers named with the longest host names (253
// characters and a port). A server that announces more is refused at once.
inline constexpr size_t kProbeReplyLimit = 64 * 1024;

// The next envelope, waiting up to `timeout_ms` (18000 when none is given)
// for it. A reply holding member 25 is dropped and one more is read, each
// read with the whole time-out. No envelope when the wait runs out, the
// stream ends or fails, the payload does not parse, or two member-25
// replies come in a row. Errors are dropped, never reported.
boost::asio::awaitable<std::optional<vyx_common::RendezvousEnvelope>> read_message_within(
    vyx_common::MessageStream& stream, std::optional<uint64_t> timeout_ms = std::nullopt);

}  // namespace corvane::common::probes
