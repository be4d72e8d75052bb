#include <map>
#include <mutex>
#include <shared_mutex>

#include "vyx_common/config2.hpp"
#include "vyx_common/process_global.hpp"
#include "vyx_common/tls.hpp"

namespace vyx_common {

namespace {

template <class V>
using LockedMap = Guarded<std::map<std::string, V, std::less<>>, std::shared_mutex>;

template <class V>
std::optional<V> lookup(const LockedMap<V>& m, std::string_view key) {
  // The value is copied out while the read lock is held; the iterator must not outlive it.
  return m.read([&](const auto& entries) -> std::optional<V> {
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  });
}

LockedMap<TlsType>& tls_type_cache() {
  static NoDestructor<LockedMap<TlsType>> m;
  return *m;
}
LockedMap<bool>& tls_accept_invalid_cache() {
  static NoDestructor<LockedMap<bool>> m;
  return *m;
}

bool is_plain_url(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

}  // namespace

std::string_view tls_type_name(TlsType t) {
  switch (t) {
    case TlsType::Plain: return "Plain";
    case TlsType::PlatformTls: return "PlatformTls";
    case TlsType::BuiltinTls: return "BuiltinTls";
  }
  // Reached only by a value outside the named cases.
  return "Plain";
}

std::string_view tls_cache_key(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest.substr(0, rest.find_first_of("/?"));
}

std::optional<TlsType> cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  return lookup(tls_type_cache(), tls_cache_key(url));
}

// An empty result means nothing is remembered yet, while false is a definite no. The option is
// read on every call, so turning it off overrides a remembered true at once.
std::optional<bool> cached_accept_invalid_cert(std::string_view url) {
  if (config2_option(std::string(kAllowInsecureTlsFallback)) != "Y") return false;
  if (is_plain_url(url)) return false;
  return lookup(tls_accept_invalid_cache(), tls_cache_key(url));
}

void remember_tls_choice(std::string_view url, TlsType tls_type, bool accept_invalid) {
  if (is_plain_url(url)) return;
  auto key = tls_cache_key(url);
  // insert_or_assign lets the latest choice replace an earlier one for the same host.
  tls_type_cache().with([&](auto& entries) { entries.insert_or_assign(std::string(key), tls_type); });
  tls_accept_invalid_cache().with([&](auto& entries) { entries.insert_or_assign(std::string(key), accept_invalid); });
}

void clear_tls_type_cache() {
  tls_type_cache().with([](auto& entries) { entries.clear(); });
}
void clear_tls_accept_invalid_cache() {
  tls_accept_invalid_cache().with([](auto& entries) { entries.clear(); });
}

void reset_tls_fallback_cache() {
  clear_tls_type_cache();
  clear_tls_accept_invalid_cache();
}

}  // namespace vyx_common
