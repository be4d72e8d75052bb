// Proxy URL parser on arbitrary text. Checks that a parsed URL written out
// and parsed again gives the same URL (the normalised form is a fixed
// point), that the host-and-port text is a piece of the written form, and
// that the proxy URL check agrees with the parser about a missing host.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyx_common/proxy.hpp"
#include "vyx_common/url.hpp"

using namespace vyx_common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = url::parse_url(text);
  auto checked = parse_proxy_url(text);
  if (!u) {
    if (checked) std::abort();
    return 0;
  }
  if (!u->has_host() != (!checked && checked.error().kind() == ProxyConnectError::Kind::UrlBadScheme)) std::abort();
  std::string once = u->serialize();
  auto again = url::parse_url(once);
  if (!again) std::abort();
  if (again->serialize() != once) std::abort();
  if (again->host_and_port() != u->host_and_port()) std::abort();
  if (u->has_host() && once.find(u->host_and_port()) == std::string::npos) std::abort();
  if (u->port && url::default_port(u->scheme) == *u->port) std::abort();
  return 0;
}
