#include "vyx_common/tls.hpp"

#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "vyx_common/config2.hpp"

using namespace vyx_common;

class TlsCache : public vyx_test::RecordsTest {
 protected:
  void TearDown() override { reset_tls_fallback_cache(); }
};

TEST(TlsCacheKey, HostPartOfTheUrl) {
  const struct {
    const char* url;
    const char* key;
  } cases[] = {
      {"wss://A@H:443/ws/id?x=1", "H:443"},
      {"https://A@B@H/x", "H"},
      {"H:21118/ws", "H:21118"},
      {"wss://h.example?x", "h.example"},
      {"wss://h/a@b/c", "b"},  // the last '@' anywhere counts
      {"https://h:8443", "h:8443"},
      {"https://", ""},
      {"", ""},
      {"https://[::1]:443/", "[::1]:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_cache_key(c.url), c.key) << c.url;
}

TEST_F(TlsCache, RecordsAndLooksUpByHostAndPort) {
  config2_set_option(std::string(kAllowInsecureTlsFallback), "Y");
  remember_tls_choice("wss://A@H:443/ws/id?x=1", TlsType::BuiltinTls, false);
  EXPECT_EQ(cached_tls_type("wss://H:443"), TlsType::BuiltinTls);
  EXPECT_EQ(cached_accept_invalid_cert("https://H:443"), false);
  EXPECT_EQ(cached_tls_type("wss://H"), std::nullopt);  // no default port added

  // The same key again: one entry, the later values.
  remember_tls_choice("https://H:443", TlsType::PlatformTls, true);
  EXPECT_EQ(cached_tls_type("wss://H:443/ws/relay"), TlsType::PlatformTls);
  EXPECT_EQ(cached_accept_invalid_cert("wss://H:443/ws/relay"), true);

  // Upper-case WS:// is not the plain prefix: recorded and looked up.
  remember_tls_choice("WS://U:1", TlsType::Plain, true);
  EXPECT_EQ(cached_tls_type("wss://U:1"), TlsType::Plain);
  EXPECT_EQ(cached_accept_invalid_cert("WS://U:1"), true);

  reset_tls_fallback_cache();
  for (const char* url : {"wss://H:443", "https://H:443", "WS://U:1"}) {
    EXPECT_EQ(cached_tls_type(url), std::nullopt) << url;
    EXPECT_EQ(cached_accept_invalid_cert(url), std::nullopt) << url;
  }
}

TEST_F(TlsCache, PlainUrlsAreNeverRecorded) {
  config2_set_option(std::string(kAllowInsecureTlsFallback), "Y");
  remember_tls_choice("ws://P:80/ws/id", TlsType::BuiltinTls, true);
  remember_tls_choice("http://P:80", TlsType::BuiltinTls, true);
  EXPECT_EQ(cached_tls_type("wss://P:80"), std::nullopt);
  EXPECT_EQ(cached_tls_type("ws://P:80"), TlsType::Plain);
  EXPECT_EQ(cached_tls_type("http://anything"), TlsType::Plain);
  EXPECT_EQ(cached_accept_invalid_cert("ws://P:80"), false);
  EXPECT_EQ(cached_accept_invalid_cert("http://P:80"), false);
}

TEST_F(TlsCache, AcceptInvalidNeedsTheOptionExactlyY) {
  remember_tls_choice("wss://H:443", TlsType::BuiltinTls, true);
  for (const char* value : {"", "N", "y", "YES", "Y "}) {
    config2_set_option(std::string(kAllowInsecureTlsFallback), value);
    EXPECT_EQ(cached_accept_invalid_cert("wss://H:443"), false) << '"' << value << '"';
    EXPECT_EQ(cached_accept_invalid_cert("wss://other:443"), false) << '"' << value << '"';
  }
  config2_set_option(std::string(kAllowInsecureTlsFallback), "Y");
  EXPECT_EQ(cached_accept_invalid_cert("wss://H:443"), true);
  EXPECT_EQ(cached_accept_invalid_cert("wss://other:443"), std::nullopt);
}
