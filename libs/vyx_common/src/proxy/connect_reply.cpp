#include "proxy/connect_reply.hpp"

// g++ 12 at -O2 takes an optional inside Beast's parser for uninitialised
// (a known false positive of -Wmaybe-uninitialized); nothing of ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "vyx_common/utf8.hpp"

namespace vyx_common {

namespace http = boost::beast::http;

namespace {

// Beast's response parser, keeping only the status and counting fields:
// more than the room for 16 fails the parse as a parser of fixed room would.
class ReplyParser : public http::basic_parser<false> {
 public:
  int status = -1;
  size_t fields = 0;
  bool too_many = false;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) override {
    status = code;
  }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     boost::beast::error_code& ec) override {
    if (++fields > kConnectReplyMaxFields) {
      too_many = true;
      ec = http::error::header_limit;
    }
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::expected<void, ProxyConnectError> parse_connect_reply(std::string_view header) {
  // Empty lines before the status line are skipped; a reply of nothing else
  // has no status line at all.
  while (header.starts_with("\r\n")) header.remove_prefix(2);
  if (header.empty()) return std::unexpected(ProxyConnectError::no_http_code());
  ReplyParser parser;
  parser.header_limit(static_cast<std::uint32_t>(kConnectReplyLimit + kConnectReadBuffer));
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(header.data(), header.size()), ec);
  if (parser.too_many) return std::unexpected(ProxyConnectError::http_parse("too many headers"));
  if (ec == http::error::need_more || (!ec && !parser.is_header_done()))
    return std::unexpected(ProxyConnectError::no_http_code());
  if (ec) return std::unexpected(ProxyConnectError::http_parse(ec.message()));
  if (parser.status < 0) return std::unexpected(ProxyConnectError::no_http_code());
  if (parser.status != 200) return std::unexpected(ProxyConnectError::http_code(static_cast<uint16_t>(parser.status)));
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
