// The two TLS set-ups of the network layer's client connections, both real
// OpenSSL contexts:
//  - BuiltinTls (build_tls_client_config): the library's default versions
//    and ciphers; trusts the built-in anchors (a table generated at build
//    time from the packaged web-PKI bundle) plus the system's roots, and
//    checks the host name; or, when certificate checks are waived, the
//    NoVerifier set-up, which checks neither chain nor name.
//  - PlatformTls (build_platform_tls_config): the stand-in for the
//    operating system's TLS service: its own trust store (the system
//    bundle), TLS 1.0 at least, SNI, and both checks off when invalid
//    certificates are accepted.
// Where the roots come from is a hook, so tests can make the reading fail or
// hold nothing.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyx_common {

// One root certificate (DER).
struct TrustAnchor {
  std::span<const unsigned char> der;
};
// The built-in anchors, in table order.
std::span<const TrustAnchor> builtin_trust_anchors();

// Root certificates as a reader yields them: what it read (DER) and what it
// could not.
struct RootCertificates {
  std::vector<std::vector<unsigned char>> certificates;
  std::vector<std::string> errors;
};
// Reads every certificate of a PEM bundle file.
RootCertificates read_pem_bundle(const std::string& path);
// The system's bundle of root certificates.
inline constexpr std::string_view kSystemRootBundle = "/etc/ssl/certs/ca-certificates.crt";

struct TlsTrustHooks {
  // The system roots that BuiltinTls adds to its anchors.
  std::function<RootCertificates()> system_roots;
  // The trust store of the PlatformTls set-up.
  std::function<RootCertificates()> platform_roots;
};
TlsTrustHooks& tls_trust_hooks();
// Both hooks read kSystemRootBundle again.
void reset_tls_trust_hooks();

// The verifier used when certificate checks are waived: it accepts every
// chain for every name and every handshake signature, and advertises the 13
// signature schemes below in this order. At OpenSSL's default security level
// the two SHA-1 schemes are dropped from what is actually offered.
struct NoVerifier {
  static constexpr std::string_view kName = "NoVerifier";
  static constexpr std::string_view kSignatureSchemes[] = {
      "rsa_pkcs1_sha1",        "ecdsa_sha1",          "rsa_pkcs1_sha256",       "ecdsa_secp256r1_sha256",
      "rsa_pkcs1_sha384",      "ecdsa_secp384r1_sha384", "rsa_pkcs1_sha512",    "ecdsa_secp521r1_sha512",
      "rsa_pss_rsae_sha256",   "rsa_pss_rsae_sha384", "rsa_pss_rsae_sha512",    "ed25519",
      "ed448"};
};

// A client set-up shared by one connection attempt and its TLS stream.
struct TlsClientConfig {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
  bool verify = true;          // chain and host name checked
  std::string verifier_name;   // "WebPkiServerVerifier", "NoVerifier", "PlatformVerifier", "PlatformNoVerifier"
  size_t root_count = 0;       // certificates in the trust store
};

// BuiltinTls. With accept_invalid no roots are read and this never fails;
// otherwise the anchors plus the system roots ("native root CA certificate
// loading errors: [...]" logged as a warning when the reader reported
// errors); a store without any certificate fails with "no root trust anchors".
std::expected<std::shared_ptr<TlsClientConfig>, std::string> build_tls_client_config(bool accept_invalid);
std::expected<std::shared_ptr<TlsClientConfig>, std::string> build_tls_client_config(
    bool accept_invalid, std::span<const TrustAnchor> anchors);
// PlatformTls.
std::expected<std::shared_ptr<TlsClientConfig>, std::string> build_platform_tls_config(bool accept_invalid);

// A DNS name as a TLS server name may hold it.
bool is_valid_dns_name(std::string_view name);
// Prepares one connection's SSL object: SNI for a DNS name, and, when the
// set-up verifies, the host-name (or IP address) check against `server_name`.
// Fails with "invalid dns name" for a name that is neither.
std::expected<void, std::string> prepare_tls_connection(const TlsClientConfig& config, SSL* ssl,
                                                        std::string_view server_name);

// Log target of the built-in client's set-up.
inline constexpr std::string_view kVerifierLogTarget = "vyx_common::verifier";

}  // namespace vyx_common
