// Which TLS set-up last carried a successful connection to a host, kept per
// host and port for the life of the process, so later connects go straight
// to the way that worked.
//
// The key of a URL is its host part: the text after the first "://" (the
// whole URL without one), after the last '@' of that, cut before the first
// '/' or '?'. It carries no scheme, so a wss URL and an https proxy URL of
// the same host and port share one entry. URLs beginning "ws://" or
// "http://" (exact, lower case) are plain: never looked up, never recorded.
//
// Two maps with one reader-writer lock each; writers take the kind map's lock
// first and release it before the flag map's, so a reader may briefly see a
// kind without its flag (read as undecided).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyx_common {

enum class TlsType : uint8_t {
  Plain = 0,        // no TLS
  PlatformTls = 1,  // the platform TLS set-up
  BuiltinTls = 2,   // the built-in TLS client (build_tls_client_config)
};
// "Plain", "PlatformTls" or "BuiltinTls".
std::string_view tls_type_name(TlsType t);

// The option that lets connects waive certificate checks; only "Y" counts.
inline constexpr std::string_view kAllowInsecureTlsFallback = "allow-insecure-tls-fallback";

// The cache key of a URL; may be empty.
std::string_view tls_cache_key(std::string_view url);
// Plain for plain URLs; else the recorded kind, or none.
std::optional<TlsType> cached_tls_type(std::string_view url);
// False unless the option is exactly "Y" and the URL is not plain; else the
// recorded flag, or none (undecided).
std::optional<bool> cached_accept_invalid_cert(std::string_view url);
// Records the way a connection to the URL's host succeeded (nothing for
// plain URLs), replacing what was recorded before.
void remember_tls_choice(std::string_view url, TlsType tls_type, bool accept_invalid);
// Empties both maps: the kind map, then the flag map.
void reset_tls_fallback_cache();
void clear_tls_type_cache();
void clear_tls_accept_invalid_cache();

}  // namespace vyx_common
