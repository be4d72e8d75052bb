// A small STUN (RFC 5389) Binding client: the one exchange the public-address
// discovery needs, on Asio UDP sockets.
//
// Message: a 20-byte header (type, body length, the magic cookie 0x2112A442,
// a 96-bit transaction id), then attributes of type, length and a value
// padded to a multiple of four bytes. The request carries no attributes; the
// answer's mapped address is read from XOR-MAPPED-ADDRESS, else from
// MAPPED-ADDRESS.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace vyx_common::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr size_t kHeaderSize = 20;

using TransactionId = std::array<uint8_t, 12>;

// 96 random bits from libsodium.
TransactionId new_transaction_id();

// The 20 bytes of a Binding request without attributes.
std::array<uint8_t, kHeaderSize> binding_request(const TransactionId& id);

// The mapped address of a datagram when it is a Binding success response
// carrying the magic cookie, exactly this transaction id, a body that fills
// the datagram, and a well-formed mapped-address attribute; nullopt for
// anything else (other types, other ids, truncated or overrunning
// attributes). Unknown attributes are skipped. The port of the result is the
// mapped port; the family is the attribute's (IPv4 or IPv6).
std::optional<boost::asio::ip::udp::endpoint> parse_binding_success(std::span<const uint8_t> datagram,
                                                                   const TransactionId& id);

struct Timing {
  // The request is resent whenever this long has passed without an answer.
  std::chrono::milliseconds resend_interval{1000};
  // The whole query fails once this has passed; the requests sent number
  // limit / resend_interval, rounded up.
  std::chrono::milliseconds limit{10000};
};

// The socket of one query. It stays unconnected, so an ICMP error for an
// earlier datagram cannot end the query. abandon() closes it and wakes the
// query, which then ends with an error (its caller already has its answer).
struct QuerySocket {
  explicit QuerySocket(boost::asio::ip::udp::socket s);
  void abandon();

  boost::asio::ip::udp::socket socket;
  boost::asio::steady_timer timer;
  bool abandoned = false;
};

// Sends Binding requests with one transaction id to `server` until a valid
// answer comes from exactly that address and port, or the time limit passes
// ("deadline has elapsed"). Datagrams from anywhere else and invalid answers
// are dropped. A send failure ends the query with the system's error text.
boost::asio::awaitable<std::expected<boost::asio::ip::udp::endpoint, std::string>> binding_query(
    std::shared_ptr<QuerySocket> io, boost::asio::ip::udp::endpoint server, Timing timing);

// The system's text of an error number as logs show it: the message and
// " (os error N)".
std::string os_error_text(int code);
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace vyx_common::stun
