// A TLS client connection as a ByteStream: OpenSSL driven over the
// non-blocking socket, every wait a readiness wait bounded by the caller's
// deadline, so a read or write that runs out of time has lost nothing (a
// record OpenSSL already holds stays there for the next call).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>

#include "vyx_common/byte_stream.hpp"
#include "vyx_common/tls_config.hpp"

namespace vyx_common {

class TlsByteStream final : public ByteStream {
 public:
  // Runs the client handshake over a connected socket with the set-up and
  // server name. Errors: "invalid dns name" (neither name nor address), the
  // handshake's failure ("invalid peer certificate: ...", the TLS alert or
  // library text, "tls handshake eof"), deadline_elapsed().
  static boost::asio::awaitable<std::expected<std::unique_ptr<TlsByteStream>, IoError>> connect(
      boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsClientConfig> config, std::string server_name,
      Deadline deadline);
  ~TlsByteStream() override;

  boost::asio::awaitable<std::expected<size_t, IoError>> read(std::span<uint8_t> buf, Deadline deadline) override;
  boost::asio::awaitable<std::expected<size_t, IoError>> write(std::span<const uint8_t> bytes,
                                                               Deadline deadline) override;
  boost::asio::awaitable<std::expected<void, IoError>> flush(Deadline deadline) override;
  // Sends close_notify (without waiting for the peer's) and ends sending.
  boost::asio::awaitable<std::expected<void, IoError>> shutdown() override;
  // Writes the first non-empty buffer only.
  boost::asio::awaitable<std::expected<size_t, IoError>> write_vectored(std::span<const std::span<const uint8_t>> bufs,
                                                                        Deadline deadline) override;
  bool supports_vectored_write() const override { return false; }

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  const TlsClientConfig& config() const { return *config_; }

 private:
  TlsByteStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsClientConfig> config, SSL* ssl);
  boost::asio::awaitable<std::expected<void, IoError>> wait_for(int ssl_error, Deadline deadline);

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<TlsClientConfig> config_;
  SSL* ssl_;
};

}  // namespace vyx_common
