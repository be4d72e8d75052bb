/*
 * Builds TLS client contexts and prepares single connections made from them. One builder fills the
 * trust store from given anchors plus the system roots, the other from the platform roots; both
 * fetch roots through replaceable hooks whose defaults read a PEM bundle. The context decides
 * whether certificate chains are checked, but the expected host name or address is bound per
 * connection, so prepare_tls_connection has to run on an SSL before its handshake. OpenSSL keeps
 * its errors in a queue per thread, so the parsing loops empty it after the failures they
 * tolerate.
 */
#include "vyx_common/process_global.hpp"
#include "vyx_common/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <algorithm>

#include "vyx_common/escaped_text.hpp"
#include "vyx_common/io_error.hpp"
#include "vyx_common/log.hpp"

namespace vyx_common {

namespace {

// The NoVerifier schemes in OpenSSL's spelling, in the same order.
constexpr const char* kNoVerifierSigalgs =
    "RSA+SHA1:ECDSA+SHA1:RSA+SHA256:ECDSA+SHA256:RSA+SHA384:ECDSA+SHA384:RSA+SHA512:ECDSA+SHA512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

// Reports the oldest queued error, usually the root cause, and drops the rest so that a later
// failure on this thread is not described by stale entries.
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A bundle that cannot be opened yields no certificates and one error text, so callers see the
// failure in the result and not as an exception.
RootCertificates default_roots() { return read_pem_bundle(std::string(kSystemRootBundle)); }

// Adds DER certificates to the store; the number that parsed.
size_t add_certificates(X509_STORE* store, const std::vector<std::vector<unsigned char>>& certs) {
  size_t added = 0;
  for (const auto& der : certs) {
    // d2i_X509 advances the pointer it is given, so it works on a copy and the vector's own data
    // pointer stays put.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) continue;  // not a certificate: left out, as a store of anchors does
    // The store takes its own reference on success, so x is freed below whether or not it was
    // added.
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  ERR_clear_error();
  return added;
}

}  // namespace

// Reads certificates one after another and keeps them as DER. Reading stops at the first block
// that fails to parse; the certificates before it stay in the result next to the error, so a
// caller can use both.
RootCertificates read_pem_bundle(const std::string& path) {
  RootCertificates out;
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in) {
    out.errors.push_back("could not load PEM file " + quote_text(path) + ": " + os_error_message(errno));
    return out;
  }
  // The check after the loop reads this queue, so an entry left from earlier work would pass for a
  // parse fault in this file.
  ERR_clear_error();
  while (X509* x = PEM_read_X509(in, nullptr, nullptr, nullptr)) {
    // Given a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied into the
    // vector first, then the buffer goes back through OPENSSL_free, which also accepts the null
    // left by a failed encoding.
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) out.certificates.emplace_back(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
  }
  unsigned long e = ERR_peek_last_error();
  // The end of the file shows as "no start line"; anything else is a fault.
  if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE))
    out.errors.push_back("could not parse PEM file " + quote_text(path) + ": " + openssl_error_text());
  ERR_clear_error();
  std::fclose(in);
  return out;
}

// One process-wide set of hooks, handed out as a mutable reference without a lock. A hook may be
// left empty; the builders then go on with no roots from it.
TlsTrustHooks& tls_trust_hooks() {
  static NoDestructor<TlsTrustHooks> h{default_roots, default_roots};
  return *h;
}

void reset_tls_trust_hooks() {
  tls_trust_hooks() = TlsTrustHooks{default_roots, default_roots};
}

std::expected<std::shared_ptr<TlsClientConfig>, std::string> build_tls_client_config(bool accept_invalid) {
  return build_tls_client_config(accept_invalid, builtin_trust_anchors());
}

// Fails only when not a single root could be added. Peer checks against an empty store would
// reject each chain anyway, so the mistake shows when the config is built and not at the first
// handshake.
std::expected<std::shared_ptr<TlsClientConfig>, std::string> build_tls_client_config(
    bool accept_invalid, std::span<const TrustAnchor> anchors) {
  auto config = std::make_shared<TlsClientConfig>();
  SSL_CTX* ctx = config->context.native_handle();
  if (accept_invalid) {
    // This branch returns before any root is read: the hooks are not called and root_count keeps
    // its initial value.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // The list is offered as given, minus what the security level forbids
    // (the two SHA-1 schemes at OpenSSL's default level).
    (void)SSL_CTX_set1_sigalgs_list(ctx, kNoVerifierSigalgs);
    ERR_clear_error();
    config->verify = false;
    config->verifier_name = NoVerifier::kName;
    return config;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  size_t count = 0;
  for (const auto& anchor : anchors) {
    const unsigned char* p = anchor.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(anchor.der.size()));
    if (!x) continue;
    if (X509_STORE_add_cert(store, x) == 1) ++count;
    X509_free(x);
  }
  ERR_clear_error();
  // Hooks are set before connects start (tests), never while they run.
  const auto& reader = tls_trust_hooks().system_roots;
  RootCertificates system = reader ? reader() : RootCertificates{};
  // Loading errors are logged but not fatal, because the anchors and the certificates that did
  // load may be enough. The count below decides.
  if (!system.errors.empty()) {
    std::string list;
    for (const auto& e : system.errors) {
      if (!list.empty()) list += ", ";
      list += quote_text(e);
    }
    LOG_WARN(kVerifierLogTarget, "native root CA certificate loading errors: [{}]", list);
  }
  count += add_certificates(store, system.certificates);
  if (count == 0) return std::unexpected(std::string("no root trust anchors"));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  config->verifier_name = "WebPkiServerVerifier";
  config->root_count = count;
  return config;
}

std::expected<std::shared_ptr<TlsClientConfig>, std::string> build_platform_tls_config(bool accept_invalid) {
  auto config = std::make_shared<TlsClientConfig>();
  SSL_CTX* ctx = config->context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1) return std::unexpected(openssl_error_text());
  if (accept_invalid) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    config->verify = false;
    config->verifier_name = "PlatformNoVerifier";
    return config;
  }
  const auto& reader = tls_trust_hooks().platform_roots;
  RootCertificates roots = reader ? reader() : RootCertificates{};
  // Finding no root is not an error in this builder, unlike the one above; it shows only as
  // root_count 0. With SSL_VERIFY_PEER set, handshakes then fail because no chain reaches an
  // anchor.
  config->root_count = add_certificates(SSL_CTX_get_cert_store(ctx), roots.certificates);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  config->verifier_name = "PlatformVerifier";
  return config;
}

bool is_valid_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  size_t start = 0;
  // The bound includes name.size() so that an empty last label is still examined: "a.." loses one
  // dot, start becomes 2, equal to the size, and the empty label is refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A last label of digits only makes an address, not a name.
  bool numeric = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  return !numeric;
}

// Sets the name sent to the server and, if the config verifies, the identity its certificate must
// carry. Text that is neither a DNS name nor an IP address is an error.
std::expected<void, std::string> prepare_tls_connection(const TlsClientConfig& config, SSL* ssl,
                                                        std::string_view server_name) {
  // OpenSSL and make_address get a terminated string here, which a string_view does not promise.
  const std::string name(server_name);
  if (is_valid_dns_name(server_name)) {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return std::unexpected(openssl_error_text());
    if (config.verify) {
      // Web-PKI names live in subjectAltName; a name found only in the
      // subject CN is no match.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      if (SSL_set1_host(ssl, name.c_str()) != 1) return std::unexpected(openssl_error_text());
    }
    return {};
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  if (ec) return std::unexpected(std::string("invalid dns name"));
  // Addresses are matched against the certificate's IP entries and are not sent as a server name,
  // since that TLS extension carries DNS names only.
  if (config.verify && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
    return std::unexpected(openssl_error_text());
  return {};
}

}  // namespace vyx_common
