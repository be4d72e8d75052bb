/*
 * Opens a tunnel through a SOCKS5 proxy on a stream that is already connected. socks5_connect runs
 * the exchange in strict order, each write answered before the next: method greeting, optional
 * password step, CONNECT request, reply. The deadline it is given covers the whole handshake, and
 * the first failed step ends it with an error. Replies are read with exact sizes, so the stream
 * stands at the first tunnel byte when the call succeeds.
 */
#include "socket_client/socks5.hpp"

#include <array>

#include "vyx_common/tunnel_io.hpp"

namespace vyx_common {

namespace asio = boost::asio;

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kPasswordAuth = 0x02;
constexpr uint8_t kNoAcceptable = 0xFF;
constexpr uint8_t kPasswordAuthVersion = 0x01;

IoError fail(std::string text) { return IoError::other(std::move(text)); }

// The proxy closing mid-handshake reads as unreachable; other errors pass.
IoError from_io(IoError e) {
  if (e.kind == ErrorKind::UnexpectedEof) return fail("Proxy server unreachable");
  return e;
}

}  // namespace

std::string_view socks5_reply_text(uint8_t code) {
  switch (code) {
    case 1: return "General SOCKS server failure";
    case 2: return "Connection not allowed by ruleset";
    case 3: return "Network unreachable";
    case 4: return "Host unreachable";
    case 5: return "Connection refused";
    case 6: return "TTL expired";
    case 7: return "Command not supported";
    case 8: return "Address type not supported";
    default: return "Unknown error";
  }
}

asio::awaitable<std::expected<void, IoError>> socks5_connect(ByteStream& stream, TargetAddress target,
                                                             std::optional<ProxyCredentials> credentials,
                                                             Deadline deadline) {
  using R = std::expected<void, IoError>;
  // Checked before a byte is sent. Each length travels in a single byte, so 255 is the most it can
  // express, and empty values are refused as well.
  if (credentials) {
    if (credentials->user.empty() || credentials->user.size() > 255)
      co_return std::unexpected(fail("Invalid auth values: username length should between 1 to 255"));
    if (credentials->password.empty() || credentials->password.size() > 255)
      co_return std::unexpected(fail("Invalid auth values: password length should between 1 to 255"));
  }

  // Version, number of methods, then the methods. With credentials both methods are offered, so
  // the proxy may still pick no authentication, and the credentials are then never sent.
  Bytes greeting = credentials ? Bytes{kVersion, 2, kNoAuth, kPasswordAuth} : Bytes{kVersion, 1, kNoAuth};
  if (auto w = co_await write_all(stream, greeting, deadline); !w) co_return std::unexpected(from_io(w.error()));
  std::array<uint8_t, 2> choice{};
  if (auto r = co_await read_exact(stream, choice, deadline); !r) co_return std::unexpected(from_io(r.error()));
  if (choice[0] != kVersion) co_return std::unexpected(fail("Invalid response version"));
  if (choice[1] == kNoAcceptable) co_return std::unexpected(fail("No acceptable auth methods"));
  if (choice[1] == kPasswordAuth) {
    // Without credentials the greeting did not offer this method; a proxy that picks it anyway
    // cannot be answered.
    if (!credentials) co_return std::unexpected(fail("Authorization required"));
    Bytes auth{kPasswordAuthVersion, static_cast<uint8_t>(credentials->user.size())};
    auth.insert(auth.end(), credentials->user.begin(), credentials->user.end());
    auth.push_back(static_cast<uint8_t>(credentials->password.size()));
    auth.insert(auth.end(), credentials->password.begin(), credentials->password.end());
    auto w = co_await write_all(stream, auth, deadline);
    // Zeroed before the write result is looked at, so the failure path clears the buffer too.
    std::fill(auth.begin(), auth.end(), 0);
    if (!w) co_return std::unexpected(from_io(w.error()));
    std::array<uint8_t, 2> status{};
    if (auto r = co_await read_exact(stream, status, deadline); !r) co_return std::unexpected(from_io(r.error()));
    if (status[0] != kPasswordAuthVersion) co_return std::unexpected(fail("Invalid response version"));
    if (status[1] != 0)
      co_return std::unexpected(fail("Password auth failure, code: " + std::to_string(status[1])));
  } else if (choice[1] != kNoAuth) {
    co_return std::unexpected(fail("Unknown auth method"));
  }

  Bytes request{kVersion, 0x01 /* CONNECT */, 0x00};
  uint16_t port = target.port;
  // A resolved address wins over the domain and brings its own port, which replaces target.port.
  if (target.ip) {
    auto addr = target.ip->address();
    port = target.ip->port();
    if (addr.is_v4()) {
      request.push_back(0x01);
      auto b = addr.to_v4().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    } else {
      request.push_back(0x04);
      auto b = addr.to_v6().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    }
  } else {
    request.push_back(0x03);
    request.push_back(static_cast<uint8_t>(target.domain.size()));
    request.insert(request.end(), target.domain.begin(), target.domain.end());
  }
  // High byte first: port 443 goes out as 0x01 0xBB.
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port & 0xFF));
  if (auto w = co_await write_all(stream, request, deadline); !w) co_return std::unexpected(from_io(w.error()));

  std::array<uint8_t, 4> head{};
  if (auto r = co_await read_exact(stream, head, deadline); !r) co_return std::unexpected(from_io(r.error()));
  if (head[0] != kVersion) co_return std::unexpected(fail("Invalid response version"));
  // The reply code is judged before the rest of the reply, so a refusal is reported by its own
  // text whatever address follows.
  if (head[1] != 0) co_return std::unexpected(fail(std::string(socks5_reply_text(head[1]))));
  if (head[2] != 0) co_return std::unexpected(fail("Invalid reserved byte"));
  // Bytes still to come: the bound address plus two for its port. A domain has a length byte in
  // front, so a length of 9 leaves 11 to read.
  size_t rest = 0;
  switch (head[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      std::array<uint8_t, 1> len{};
      if (auto r = co_await read_exact(stream, len, deadline); !r) co_return std::unexpected(from_io(r.error()));
      rest = size_t{len[0]} + 2;
      break;
    }
    default: co_return std::unexpected(fail("Unknown address type"));
  }
  // The bound address is not used, but it must be taken off the stream, or its bytes would look
  // like the first data of the tunnel.
  Bytes bound(rest);
  if (auto r = co_await read_exact(stream, bound, deadline); !r) co_return std::unexpected(from_io(r.error()));
  co_return R{};
}

}  // namespace vyx_common
