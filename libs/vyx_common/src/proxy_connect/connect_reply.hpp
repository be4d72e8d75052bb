// The proxy's reply to CONNECT, read line by line until the text read ends
// with an empty line, then read as an HTTP/1.x response with room for 16
// header lines: only its status code counts, and status 200 opens the
// tunnel.
//
// Limits: a header text beyond kConnectReplyLimit bytes fails with the
// length reached (even when its last line completed it); a line still open
// when the text and that line pass kConnectReplyLimit + kConnectReadBuffer
// fails the same way, so a reply without line feeds cannot grow without end.
// Bytes behind the reply belong to the tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "vyx_common/bytes_codec.hpp"
#include "vyx_common/proxy.hpp"

namespace vyx_common {

inline constexpr size_t kConnectReplyLimit = 4096;
inline constexpr size_t kConnectReadBuffer = 8192;
inline constexpr size_t kConnectReplyMaxFields = 16;

class ConnectReplyReader {
 public:
  // Takes the next bytes read from the proxy. Returns none while the reply
  // is incomplete, success once status 200 was read (surplus() then holds
  // what came after it), or the reply's error.
  std::optional<std::expected<void, ProxyConnectError>> feed(std::span<const uint8_t> bytes);
  // The proxy closed the connection: the error this gives.
  ProxyConnectError end_of_stream();
  Bytes& surplus() { return surplus_; }

 private:
  std::optional<std::expected<void, ProxyConnectError>> take_line(std::string_view line);
  std::string header_;
  std::string line_;
  Bytes surplus_;
};

// Parses a complete reply header (ending "\r\n\r\n").
std::expected<void, ProxyConnectError> parse_connect_reply(std::string_view header);

}  // namespace vyx_common
