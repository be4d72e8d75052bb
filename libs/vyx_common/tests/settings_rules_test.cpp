// Pure rules of the settings store: random texts, expiry, server lists.
#include "vyx_common/random_text.hpp"
#include "vyx_common/rendezvous_server.hpp"
#include "vyx_common/trusted_devices.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

using namespace vyx_common;

TEST(RandomText, LengthAndAlphabet) {
  for (size_t len : {1u, 6u, 8u, 10u, 32u}) {
    auto t = random_text(len, kSaltAlphabet);
    ASSERT_EQ(t.size(), len);
    for (char c : t) EXPECT_NE(kSaltAlphabet.find(c), std::string_view::npos) << t;
  }
  // Multi-byte characters are drawn whole.
  auto t = random_text(5, "\xc3\xa9\xe2\x82\xac");
  // Each step consumes one whole character, two bytes or three; a draw by single bytes would leave
  // a piece that matches neither and fail the ASSERT.
  for (size_t i = 0; i < t.size();) {
    if (t.compare(i, 2, "\xc3\xa9") == 0) i += 2;
    else { ASSERT_EQ(t.compare(i, 3, "\xe2\x82\xac"), 0); i += 3; }
  }
  // Independent draws: 32 salts are all different and cover the alphabet.
  std::set<std::string> salts;
  std::set<char> seen;
  for (int i = 0; i < 32; ++i) {
    auto s = random_text(32, kSaltAlphabet);
    salts.insert(s);
    seen.insert(s.begin(), s.end());
  }
  // 32 salts of 32 characters are 1024 draws. Sets drop duplicates, so full sizes mean that no two
  // salts are equal and each character came up at least once.
  EXPECT_EQ(salts.size(), 32u);
  EXPECT_EQ(seen.size(), kSaltAlphabet.size());
}

TEST(TrustedDeviceExpiry, BoundaryAtExactlyNinetyDays) {
  const int64_t now = 1'800'000'000'000;
  // A device exactly kTrustPeriodMs old is still trusted; one millisecond more and it has expired.
  EXPECT_FALSE(trusted_device_expired(now - kTrustPeriodMs, now));
  EXPECT_TRUE(trusted_device_expired(now - kTrustPeriodMs - 1, now));
  EXPECT_FALSE(trusted_device_expired(now, now));
  // Times from outside near the ends of the range do not overflow.
  EXPECT_FALSE(trusted_device_expired(std::numeric_limits<int64_t>::max(), now));
  EXPECT_TRUE(trusted_device_expired(std::numeric_limits<int64_t>::min(), now));
  // 0 minus the minimum would be 2^63, one more than int64_t can hold.
  EXPECT_TRUE(trusted_device_expired(std::numeric_limits<int64_t>::min(), 0));

  std::vector<TrustedDevice> list = {{{1}, now - kTrustPeriodMs - 1, "a", "", ""},
                                     {{2}, now - kTrustPeriodMs, "b", "", ""},
                                     {{3}, now - kTrustPeriodMs - 5, "c", "", ""},
                                     {{4}, now, "d", "", ""}};
  // Expired entries stand before and between the kept ones, so the filter must go through the
  // whole list and keep its order, leaving b, exactly at the boundary, and d.
  auto kept = drop_expired_trusted_devices(list, now);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "b");
  EXPECT_EQ(kept[1].id, "d");
}

TEST(RendezvousRules, SplitKeepsDottedPiecesUntrimmed) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.1,10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {"localhost,,::1", {}},
      {"", {}},
      {" 10.0.0.1", {" 10.0.0.1"}},
      {"a.b, c.d,e", {"a.b", " c.d"}},
      {"a.b,", {"a.b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_server_list(c.text), c.want) << c.text;
}

TEST(RendezvousRules, DefaultPortOnlyWithoutColon) {
  EXPECT_EQ(append_default_rendezvous_port("10.0.0.5"), "10.0.0.5:21116");
  EXPECT_EQ(append_default_rendezvous_port("10.0.0.5:30000"), "10.0.0.5:30000");
  // A colon is enough to leave the text unchanged, even where no port follows.
  EXPECT_EQ(append_default_rendezvous_port("::1"), "::1");
  EXPECT_EQ(append_default_rendezvous_port("[::1]"), "[::1]");
  EXPECT_EQ(append_default_rendezvous_port(std::string(kDefaultRendezvousHost)),
            std::string(kDefaultRendezvousHost) + ":21116");
}
