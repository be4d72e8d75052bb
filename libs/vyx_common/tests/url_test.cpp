#include "vyx_common/url.hpp"

#include <gtest/gtest.h>

namespace vyx_common::url {
namespace {

struct Serialised {
  const char* what;
  const char* input;
  const char* text;  // serialize()
  const char* host;  // host_and_port()
};

TEST(UrlParser, NormalisesAbsoluteUrls) {
  const Serialised cases[] = {
      {"scheme lower-cased, default port dropped", "HTTP://10.0.0.1:80", "http://10.0.0.1/", "10.0.0.1"},
      {"https default port dropped", "https://h:443/x", "https://h/x", "h"},
      {"other port kept", "https://10.0.0.1:1080", "https://10.0.0.1:1080/", "10.0.0.1:1080"},
      {"leading zeros of a port", "http://h:0080/", "http://h/", "h"},
      {"non-special scheme keeps its port", "socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080", "127.0.0.1:1080"},
      {"domain lower-cased", "http://ExAmple.COM/", "http://example.com/", "example.com"},
      {"opaque host keeps its case", "socks5://ExAmple", "socks5://ExAmple", "ExAmple"},
      {"IPv4 hex and octal parts", "http://0x7f.0.0.01/", "http://127.0.0.1/", "127.0.0.1"},
      {"IPv4 one number", "http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"IPv4 last part fills the rest", "http://10.258/", "http://10.0.1.2/", "10.0.1.2"},
      {"IPv4 trailing dot", "http://1.2.3.4./", "http://1.2.3.4/", "1.2.3.4"},
      {"IPv6 compressed", "http://[2001:DB8:0:0:0:0:0:1]:8080", "http://[2001:db8::1]:8080/", "[2001:db8::1]:8080"},
      {"IPv6 first longest zero run", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]"},
      {"IPv6 single zero not compressed", "http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]"},
      {"IPv6 loopback", "socks5://[::1]:1080", "socks5://[::1]:1080", "[::1]:1080"},
      {"IPv6 with embedded IPv4", "http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "[::ffff:102:304]"},
      {"userinfo percent-encoded", "http://u s:p@ss@h/", "http://u%20s:p%40ss@h/", "h"},
      {"escapes in userinfo kept", "http://a%3Ab:c%40d@h/", "http://a%3Ab:c%40d@h/", "h"},
      {"user without password", "http://user@h/", "http://user@h/", "h"},
      {"dot segments resolved", "http://h/a/./b/../c", "http://h/a/c", "h"},
      {"backslash in special URL", "http:\\\\h\\a", "http://h/a", "h"},
      {"query and fragment", "http://h/p?q=1 2#f g", "http://h/p?q=1%202#f%20g", "h"},
      {"tabs and newlines removed, ends trimmed", "  ht\ttp://h\n/ ", "http://h/", "h"},
      {"name, colon and port reads as scheme and opaque path", "proxy.example:8080", "proxy.example:8080", ""},
      {"file URL with empty host", "file:///etc/x", "file:///etc/x", ""},
      {"non-special empty host", "foo:///x", "foo:///x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto u = parse_url(c.input);
    ASSERT_TRUE(u.has_value()) << url_error_text(u.error());
    EXPECT_EQ(u->serialize(), c.text);
    EXPECT_EQ(u->host_and_port(), c.host);
  }
}

TEST(UrlParser, SeparatesUserinfo) {
  auto u = parse_url("http://us%65r:pa:ss@h:3128");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "us%65r");
  EXPECT_EQ(u->password, "pa%3Ass");  // a second colon belongs to the password
  EXPECT_EQ(u->port, 3128);
  EXPECT_TRUE(u->has_host());
  EXPECT_FALSE(parse_url("foo:///x")->has_host());
  EXPECT_FALSE(parse_url("x:y")->has_host());
}

TEST(UrlParser, RefusesWhatIsNoAbsoluteUrl) {
  const struct {
    const char* what;
    const char* input;
    UrlError error;
  } cases[] = {
      {"starts with a digit", "127.0.0.1:1080", UrlError::RelativeUrlWithoutBase},
      {"starts with a bracket", "[::1]:1080", UrlError::RelativeUrlWithoutBase},
      {"no colon", "localhost", UrlError::RelativeUrlWithoutBase},
      {"empty", "", UrlError::RelativeUrlWithoutBase},
      {"special scheme without host", "http://", UrlError::EmptyHost},
      {"credentials without host", "http://u@/", UrlError::EmptyHost},
      {"port without host", "socks5://:1080", UrlError::EmptyHost},
      {"port above 65535", "http://h:65536/", UrlError::InvalidPort},
      {"port with a letter", "http://h:80a/", UrlError::InvalidPort},
      {"IPv4 part above 255", "http://1.256.0.0/", UrlError::InvalidIpv4Address},
      {"IPv4 five parts", "http://1.2.3.4.5/", UrlError::InvalidIpv4Address},
      {"IPv4 last part too large", "http://1.2.3.256/", UrlError::InvalidIpv4Address},
      {"bad octal digit", "http://09.1.1.1/", UrlError::InvalidIpv4Address},
      {"IPv6 unclosed", "http://[::1/", UrlError::InvalidIpv6Address},
      {"IPv6 two compressions", "http://[1::2::3]/", UrlError::InvalidIpv6Address},
      {"IPv6 too many pieces", "http://[1:2:3:4:5:6:7:8:9]/", UrlError::InvalidIpv6Address},
      {"IPv6 too few pieces", "http://[1:2:3]/", UrlError::InvalidIpv6Address},
      {"IPv6 bad embedded IPv4", "http://[::1.2.3]/", UrlError::InvalidIpv6Address},
      {"forbidden domain character", "http://a<b/", UrlError::InvalidDomainCharacter},
      {"percent in a domain", "http://a%25b/", UrlError::InvalidDomainCharacter},
      {"escaped space in a domain", "http://a%20b/", UrlError::InvalidDomainCharacter},
      {"forbidden opaque host character", "socks5://a^b/", UrlError::InvalidDomainCharacter},
      {"non-ASCII host", "http://b\xc3\xbc" "cher.example/", UrlError::IdnaError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto u = parse_url(c.input);
    ASSERT_FALSE(u.has_value()) << u->serialize();
    EXPECT_EQ(u.error(), c.error);
  }
  EXPECT_EQ(url_error_text(UrlError::EmptyHost), "empty host");
  EXPECT_EQ(url_error_text(UrlError::IdnaError), "invalid international domain name");
}

TEST(UrlParser, SerialisesIpv6Addresses) {
  EXPECT_EQ(serialize_ipv6({{0, 0, 0, 0, 0, 0, 0, 0}}), "::");
  EXPECT_EQ(serialize_ipv6({{0, 0, 0, 0, 0, 0, 0, 1}}), "::1");
  EXPECT_EQ(serialize_ipv6({{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}}), "2001:db8::");
  EXPECT_EQ(serialize_ipv4(0x7f000001), "127.0.0.1");
}

}  // namespace
}  // namespace vyx_common::url
