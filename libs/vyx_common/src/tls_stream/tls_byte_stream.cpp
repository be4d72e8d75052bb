/*
 * Runs a TLS client session over a non-blocking TCP socket as a coroutine byte stream. connect,
 * read and write share one pattern: call OpenSSL, and if it wants the socket readable or writable,
 * wait for that within the deadline and repeat the same call. Other outcomes become an end of
 * stream or an IoError built from OpenSSL's error queue. A stream is handed out only after its
 * handshake succeeds, and it owns the SSL object, the socket and a share of the config.
 */
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>

#include "vyx_common/tls_stream.hpp"

namespace vyx_common {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The reason for a failed TLS call, read off OpenSSL's error queue.
IoError tls_failure(SSL* ssl, int ret, std::string_view during) {
  // SSL_get_error looks at the thread's error queue and errno is easily overwritten, so both are
  // captured before any other call can disturb them.
  int err = SSL_get_error(ssl, ret);
  int saved_errno = errno;
  unsigned long e = ERR_peek_last_error();
  std::string text;
  // OpenSSL records a verify result even where the checks are waived; it is
  // the reason only where a failed check ends the handshake.
  const bool verifying = (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0;
  if (long v = SSL_get_verify_result(ssl); verifying && v != X509_V_OK && during == "handshake") {
    text = "invalid peer certificate: ";
    text += X509_verify_cert_error_string(v);
  } else if (e != 0) {
    // Without a certificate failure the newest queued error gives the text, and after that a saved
    // errno. With neither, the peer simply went away, which reads as "tls handshake eof", for
    // example.
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  } else if (err == SSL_ERROR_SYSCALL && saved_errno != 0) {
    ERR_clear_error();
    return IoError::os(saved_errno);
  } else {
    text = "tls " + std::string(during) + " eof";
  }
  ERR_clear_error();
  return IoError::custom(ErrorKind::Other, std::move(text));
}

bool unexpected_eof(unsigned long e) {
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

TlsByteStream::TlsByteStream(tcp::socket socket, std::shared_ptr<TlsClientConfig> config, SSL* ssl)
    : socket_(std::move(socket)), config_(std::move(config)), ssl_(ssl) {}

// The SSL is freed in the body, before the members go, so the descriptor it refers to is still
// open. No close_notify is sent here; shutdown() does that.
TlsByteStream::~TlsByteStream() { SSL_free(ssl_); }

// Anything but SSL_ERROR_WANT_WRITE waits for readability, so callers must filter out real errors
// first.
asio::awaitable<std::expected<void, IoError>> TlsByteStream::wait_for(int ssl_error, Deadline deadline) {
  auto what = ssl_error == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
  co_return co_await wait_ready(socket_, what, deadline);
}

asio::awaitable<std::expected<std::unique_ptr<TlsByteStream>, IoError>> TlsByteStream::connect(
    tcp::socket socket, std::shared_ptr<TlsClientConfig> config, std::string server_name, Deadline deadline) {
  boost::system::error_code ec;
  // OpenSSL reads and writes the descriptor directly. On a blocking one it would stall the thread
  // and never report that it wants to wait.
  socket.native_non_blocking(true, ec);
  if (ec) co_return std::unexpected(IoError::os(ec.value()));
  SSL* ssl = SSL_new(config->context.native_handle());
  if (!ssl) co_return std::unexpected(IoError::other("tls set-up failed"));
  // Partial writes let write() report progress after a single record; the other mode allows a
  // retried write to come from a different buffer address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The descriptor is taken now because the socket is moved into the stream on the next line. From
  // there on the stream owns ssl, so the early returns below free it.
  int fd = socket.native_handle();
  std::unique_ptr<TlsByteStream> stream(new TlsByteStream(std::move(socket), config, ssl));
  if (auto prepared = prepare_tls_connection(*config, ssl, server_name); !prepared)
    co_return std::unexpected(IoError::custom(ErrorKind::InvalidInput, prepared.error()));
  SSL_set_fd(ssl, fd);  // the socket keeps the descriptor
  SSL_set_connect_state(ssl);
  ERR_clear_error();
  for (;;) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) break;
    int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      co_return std::unexpected(tls_failure(ssl, r, "handshake"));
    auto ready = co_await stream->wait_for(err, deadline);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
  }
  co_return std::move(stream);
}

// Returns as soon as some bytes arrive, possibly fewer than buf holds. Zero means end of stream,
// or an empty buf. The length is capped at 1 << 30 because SSL_read takes an int.
asio::awaitable<std::expected<size_t, IoError>> TlsByteStream::read(std::span<uint8_t> buf, Deadline deadline) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    // SSL_get_error consults the thread's queue, and other connections may run on this thread
    // while this one waits. An entry they left would make a plain retry look like a failure.
    ERR_clear_error();
    int n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
    if (n > 0) co_return static_cast<size_t>(n);
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) co_return size_t{0};
    // A peer that closes without close_notify ends the stream too.
    if (err == SSL_ERROR_SSL && unexpected_eof(ERR_peek_last_error())) {
      ERR_clear_error();
      co_return size_t{0};
    }
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      co_return std::unexpected(tls_failure(ssl_, n, "read"));
    auto ready = co_await wait_for(err, deadline);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
  }
}

// May accept fewer bytes than given, so a caller with more to send must loop, as write_all does.
// Reading and writing can each want either direction, because TLS exchanges messages of its own.
asio::awaitable<std::expected<size_t, IoError>> TlsByteStream::write(std::span<const uint8_t> bytes,
                                                                     Deadline deadline) {
  if (bytes.empty()) co_return size_t{0};
  for (;;) {
    ERR_clear_error();
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
    if (n > 0) co_return static_cast<size_t>(n);
    int err = SSL_get_error(ssl_, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      co_return std::unexpected(tls_failure(ssl_, n, "write"));
    auto ready = co_await wait_for(err, deadline);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
  }
}

asio::awaitable<std::expected<void, IoError>> TlsByteStream::flush(Deadline) {
  // SSL_write hands every record to the socket before it reports success.
  co_return std::expected<void, IoError>{};
}

// Sends close_notify without waiting for the peer's, then closes the sending half of the socket,
// so data still on its way can be read. The TLS result is ignored; only the socket call decides
// success.
asio::awaitable<std::expected<void, IoError>> TlsByteStream::shutdown() {
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
  if (::shutdown(socket_.native_handle(), SHUT_WR) != 0) co_return std::unexpected(IoError::os_last());
  co_return std::expected<void, IoError>{};
}

// Sends from the first non-empty buffer only. With buffers of 0, 5 and 3 bytes it returns at most
// 5, and the caller goes on from there.
asio::awaitable<std::expected<size_t, IoError>> TlsByteStream::write_vectored(
    std::span<const std::span<const uint8_t>> bufs, Deadline deadline) {
  for (auto b : bufs)
    if (!b.empty()) co_return co_await write(b, deadline);
  co_return size_t{0};
}

}  // namespace vyx_common
