#include "proxy_connect/connect_reply.hpp"

#include <string_view>

#include "vyx_common/utf8.hpp"

namespace vyx_common {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Only the status code is read: the version need only be HTTP/1.x, the
// reason phrase may be missing, and header lines are counted, never
// interpreted (a proxy's Content-Length or Transfer-Encoding says nothing
// about a tunnel).
std::expected<void, ProxyConnectError> parse_connect_reply(std::string_view header) {
  // Empty lines before the status line are skipped; a reply of nothing else
  // has no status line at all.
  while (header.starts_with("\r\n")) header.remove_prefix(2);
  if (header.empty()) return std::unexpected(ProxyConnectError::no_http_code());
  const size_t eol = header.find("\r\n");
  if (eol == std::string_view::npos) return std::unexpected(ProxyConnectError::no_http_code());
  std::string_view status_line = header.substr(0, eol);
  std::string_view fields = header.substr(eol + 2);

  if (status_line.size() < 8 || !status_line.starts_with("HTTP/1.") || !is_digit(status_line[7]))
    return std::unexpected(ProxyConnectError::http_parse("bad version"));
  std::string_view rest = status_line.substr(8);
  if (!rest.empty() && rest.front() != ' ') return std::unexpected(ProxyConnectError::http_parse("bad version"));
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  if (rest.empty()) return std::unexpected(ProxyConnectError::no_http_code());
  if (rest.size() < 3 || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2]) ||
      (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\t'))
    return std::unexpected(ProxyConnectError::http_parse("bad status"));
  const auto status = static_cast<uint16_t>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));

  // The lines up to the empty one that ends the header.
  size_t count = 0;
  while (!fields.empty() && !fields.starts_with("\r\n")) {
    if (++count > kConnectReplyMaxFields) return std::unexpected(ProxyConnectError::http_parse("too many headers"));
    const size_t end = fields.find("\r\n");
    if (end == std::string_view::npos) return std::unexpected(ProxyConnectError::no_http_code());
    fields.remove_prefix(end + 2);
  }
  if (fields.empty()) return std::unexpected(ProxyConnectError::no_http_code());
  if (status != 200) return std::unexpected(ProxyConnectError::http_code(status));
  return {};
}

std::optional<std::expected<void, ProxyConnectError>> ConnectReplyReader::take_line(std::string_view line) {
  if (!valid_utf8(line))
    return std::unexpected(
        ProxyConnectError::io(IoError::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  header_ += line;
  if (header_.size() > kConnectReplyLimit) return std::unexpected(ProxyConnectError::max_header_length(header_.size()));
  if (header_.size() >= 4 && header_.ends_with("\r\n\r\n")) return parse_connect_reply(header_);
  return std::nullopt;
}

std::optional<std::expected<void, ProxyConnectError>> ConnectReplyReader::feed(std::span<const uint8_t> bytes) {
  const char* p = reinterpret_cast<const char*>(bytes.data());
  std::string_view rest(p, bytes.size());
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      // Taken only up to one byte past the cap, so the length reported does
      // not depend on how the bytes arrived.
      const size_t cap = kConnectReplyLimit + kConnectReadBuffer;
      const size_t room = cap + 1 - (header_.size() + line_.size());
      line_ += rest.substr(0, room);
      if (header_.size() + line_.size() > cap)
        return std::unexpected(ProxyConnectError::max_header_length(header_.size() + line_.size()));
      return std::nullopt;
    }
    line_ += rest.substr(0, lf + 1);
    rest.remove_prefix(lf + 1);
    auto outcome = take_line(line_);
    line_.clear();
    if (outcome) {
      if (*outcome) surplus_.assign(rest.begin(), rest.end());
      return outcome;
    }
  }
  return std::nullopt;
}

ProxyConnectError ConnectReplyReader::end_of_stream() {
  if (!line_.empty()) {
    // The unfinished last line counts as read before the end shows.
    std::string line = std::move(line_);
    line_.clear();
    auto outcome = take_line(line);
    if (outcome && !*outcome) return outcome->error();
  }
  return ProxyConnectError::end_of_file();
}

}  // namespace vyx_common
