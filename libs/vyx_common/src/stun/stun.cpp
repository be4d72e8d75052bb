/*
 * Asks a STUN server which address and port a UDP socket appears under from outside. binding_query
 * drives it: it sends the same request at fixed intervals, waits on the socket and a timer
 * together, and hands datagrams from the server to the parser until one holds an address. The
 * random transaction id ties request and answer together and is part of the key that hides an IPv6
 * address. The socket and timer sit in a shared QuerySocket, so abandon() can end a query that is
 * waiting.
 */
#include "vyx_common/stun.hpp"

#include "vyx_common/io_error.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace vyx_common::stun {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Room for any answer a Binding request gets; a longer datagram is cut and
// then fails the length check.
constexpr size_t kReceiveBuffer = 2048;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// One MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value: a zero byte, the family
// (1 IPv4, 2 IPv6), the port and the address.
std::optional<udp::endpoint> read_address(std::span<const uint8_t> v, bool xored, const TransactionId& id) {
  // The family and port take the first four bytes, so anything shorter has nothing to read.
  if (v.size() < 4) return std::nullopt;
  uint16_t port = be16(&v[2]);
  // The port is hidden with the upper half of the cookie. With the standard cookie 0x2112A442,
  // port 8080 (0x1F90) arrives as 0x3E82.
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  // The XOR key: the cookie followed by the transaction id.
  std::array<uint8_t, 16> key{};
  key[0] = kMagicCookie >> 24;
  key[1] = (kMagicCookie >> 16) & 0xff;
  key[2] = (kMagicCookie >> 8) & 0xff;
  key[3] = kMagicCookie & 0xff;
  std::memcpy(key.data() + 4, id.data(), id.size());
  // 8 is the four leading bytes plus an IPv4 address, and 20 below is the same with IPv6. IPv4
  // therefore uses just the cookie part of the key, IPv6 all 16 bytes.
  if (v[1] == 1 && v.size() >= 8) {
    asio::ip::address_v4::bytes_type b;
    for (size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? key[i] : 0));
    return udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (v[1] == 2 && v.size() >= 20) {
    asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? key[i] : 0));
    return udp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

}  // namespace

TransactionId new_transaction_id() {
  TransactionId id;
  randombytes_buf(id.data(), id.size());
  return id;
}

std::array<uint8_t, kHeaderSize> binding_request(const TransactionId& id) {
  std::array<uint8_t, kHeaderSize> out{};
  out[0] = kBindingRequest >> 8;
  out[1] = kBindingRequest & 0xff;
  // Body length 0.
  out[4] = kMagicCookie >> 24;
  out[5] = (kMagicCookie >> 16) & 0xff;
  out[6] = (kMagicCookie >> 8) & 0xff;
  out[7] = kMagicCookie & 0xff;
  std::memcpy(out.data() + 8, id.data(), id.size());
  return out;
}

std::optional<udp::endpoint> parse_binding_success(std::span<const uint8_t> d, const TransactionId& id) {
  if (d.size() < kHeaderSize) return std::nullopt;
  if (be16(&d[0]) != kBindingSuccess) return std::nullopt;
  size_t body = be16(&d[2]);
  // The body length must account for the datagram exactly, so a cut or padded datagram is refused.
  // With the 20-byte header, a body of 12 needs 32 bytes.
  if (body % 4 != 0 || body + kHeaderSize != d.size()) return std::nullopt;
  if (be32(&d[4]) != kMagicCookie) return std::nullopt;
  // An answer to another query carries a different id and is ignored here.
  if (std::memcmp(&d[8], id.data(), id.size()) != 0) return std::nullopt;
  std::optional<udp::endpoint> xor_mapped, mapped;
  size_t pos = kHeaderSize;
  while (pos < d.size()) {
    if (d.size() - pos < 4) return std::nullopt;
    uint16_t type = be16(&d[pos]);
    size_t len = be16(&d[pos + 2]);
    // Attributes are padded to four bytes, but their length field leaves the padding out: a length
    // of 5 occupies 8.
    size_t padded = (len + 3) & ~size_t{3};
    if (d.size() - pos - 4 < padded) return std::nullopt;
    auto value = d.subspan(pos + 4, len);
    // The first readable value of each type is kept; an unreadable one leaves the slot open for a
    // later one.
    if (type == kAttrXorMappedAddress && !xor_mapped) xor_mapped = read_address(value, true, id);
    if (type == kAttrMappedAddress && !mapped) mapped = read_address(value, false, id);
    pos += 4 + padded;
  }
  // The XOR form is preferred wherever it stood. The choice waits until the whole body is walked,
  // so a malformed attribute after a good address still rejects the message.
  return xor_mapped ? xor_mapped : mapped;
}

QuerySocket::QuerySocket(udp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

// The flag is set before the waits are broken off, so the woken binding_query sees it and reports
// "query abandoned" instead of using the closed socket.
void QuerySocket::abandon() {
  abandoned = true;
  boost::system::error_code ignored;
  socket.close(ignored);
  timer.cancel();
}

std::string os_error_text(int code) { return IoError::os(code).text(); }

std::string os_error_text(const boost::system::error_code& ec) {
  // System error numbers take the IoError wording, so they read the same as elsewhere; other
  // categories keep their own message.
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

asio::awaitable<std::expected<udp::endpoint, std::string>> binding_query(std::shared_ptr<QuerySocket> io,
                                                                        udp::endpoint server, Timing timing) {
  using Clock = std::chrono::steady_clock;
  const auto id = new_transaction_id();
  const auto request = binding_request(id);
  const auto abandoned = std::unexpected(std::string("query abandoned"));
  boost::system::error_code ec;
  // The receive loop below drains the socket until it would block; on a blocking socket it would
  // hang the thread there.
  io->socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(os_error_text(ec));
  // An interval of zero would leave the next send time at start for good, and the send loop would
  // not end.
  const auto interval = std::max(timing.resend_interval, std::chrono::milliseconds(1));
  const auto start = Clock::now();
  const auto end = start + timing.limit;
  // Request number sent is due at start + sent * interval. With an interval of 500 ms and a limit
  // of 1600 ms that gives four, at 0, 500, 1000 and 1500 ms.
  int64_t sent = 0;
  std::array<uint8_t, kReceiveBuffer> buf;
  for (;;) {
    if (io->abandoned) co_return abandoned;
    const auto now = Clock::now();
    // Every request whose time has come goes out, also after a late
    // wake-up, so a silent server always sees the same number of them.
    while (start + sent * interval < end && start + sent * interval <= now) {
      io->socket.send_to(asio::buffer(request), server, 0, ec);
      // A full send buffer counts as a sent request: it is treated like a lost datagram, and the
      // next resend makes up for it.
      if (ec && ec != asio::error::would_block) co_return std::unexpected(os_error_text(ec));
      ++sent;
    }
    if (now >= end) co_return std::unexpected(std::string("deadline has elapsed"));
    const auto next = start + sent * interval;
    io->timer.expires_at(next < end ? next : end);
    auto token = asio::as_tuple(asio::use_awaitable);
    // Whichever wait finishes first cancels the other. as_tuple turns errors into values, so a
    // cancelled wait does not throw; index 0 is the socket.
    auto woke = co_await (io->socket.async_wait(udp::socket::wait_read, token) || io->timer.async_wait(token));
    if (io->abandoned) co_return abandoned;
    if (woke.index() != 0) continue;
    // Readiness only: the datagrams are taken here, so none is lost to a
    // timer that fires at the same moment.
    for (;;) {
      udp::endpoint from;
      size_t n = io->socket.receive_from(asio::buffer(buf), from, 0, ec);
      // Usually the queue is empty. Other receive errors also just lead back to waiting, bounded
      // by the time limit.
      if (ec) break;
      // Strangers' datagrams are skipped, and so are answers that do not parse; neither ends the
      // query.
      if (from != server) continue;
      if (auto mapped = parse_binding_success(std::span(buf.data(), n), id)) co_return *mapped;
    }
  }
}

}  // namespace vyx_common::stun
