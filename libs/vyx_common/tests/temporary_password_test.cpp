/*
 * Tests how one-time passwords are generated from the stored options, and when the current one
 * changes. generate_temporary_password makes a new one on each call, while temporary_password
 * returns a kept value until refresh_temporary_password replaces it. Each test sets the options it
 * needs through the fixture's configuration before calling these.
 */
#include "vyx_common/temporary_password.hpp"

#include "records_fixture.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/option_maps.hpp"
#include "vyx_common/random_text.hpp"

#include <gtest/gtest.h>

using namespace vyx_common;

class TemporaryPassword : public vyx_test::RecordsTest {};

namespace {
// Also true for empty text, so the length needs a check of its own.
bool only_from(const std::string& text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string::npos;
}
}  // namespace

TEST_F(TemporaryPassword, LengthAndAlphabetByOption) {
  struct Case {
    std::string length;
    size_t want;
  } cases[] = {{"", 6}, {"6", 6}, {"8", 8}, {"10", 10}, {"12", 6}, {"08", 6}, {" 8", 6}};
  // Only the exact texts 6, 8 and 10 count. Others fall back to six, even "08" and " 8", which
  // would parse as eight.
  for (const auto& c : cases) {
    config2_set_option("temporary-password-length", c.length);
    auto pw = generate_temporary_password();
    EXPECT_EQ(pw.size(), c.want) << c.length;
    EXPECT_TRUE(only_from(pw, kSaltAlphabet)) << pw;
  }
  config2_set_option("temporary-password-length", "10");
  // Only a capital Y switches to digits; the length of 10 set above stays in force.
  for (std::string numeric : {"y", "N", ""}) {
    config2_set_option("allow-numeric-one-time-password", numeric);
    EXPECT_TRUE(only_from(generate_temporary_password(), kSaltAlphabet)) << numeric;
  }
  config2_set_option("allow-numeric-one-time-password", "Y");
  // Ten digits from ten draws: a run of only 2-9 would not tell the alphabets apart.
  std::string digits;
  // Twenty passwords of ten give 200 digits; the chance that none is 0 or 1 is 0.8 to the power
  // 200, about 4 in 10^20.
  for (int i = 0; i < 20; ++i) digits += generate_temporary_password();
  EXPECT_TRUE(only_from(digits, "0123456789")) << digits;
  EXPECT_NE(digits.find_first_of("01"), std::string::npos);
}

TEST_F(TemporaryPassword, SlotIsMadeOnFirstReadAndChangedByRefresh) {
  // The default layer counts like any other.
  default_settings_map().insert("temporary-password-length", "8");
  std::string first = temporary_password();
  EXPECT_EQ(first.size(), 8u);
  EXPECT_EQ(temporary_password(), first);
  // An option change takes effect with the next refresh only.
  config2_set_option("temporary-password-length", "10");
  // Still eight characters, as the slot keeps the value made under the old length.
  EXPECT_EQ(temporary_password(), first);
  refresh_temporary_password();
  std::string second = temporary_password();
  EXPECT_EQ(second.size(), 10u);
  EXPECT_NE(second, first);
}

TEST_F(TemporaryPassword, RefreshBeforeAnyRead) {
  refresh_temporary_password();
  // With no slot made yet, refresh has to create one, here with the default length.
  EXPECT_EQ(temporary_password().size(), 6u);
}

TEST_F(TemporaryPassword, HideConnectionWindowNeedsAllThree) {
  auto set = [](std::string approve, std::string method, std::string hide) {
    config2_set_option("approve-mode", std::move(approve));
    config2_set_option("verification-method", std::move(method));
    config2_set_option("allow-hide-cm", std::move(hide));
  };
  set("password", "use-permanent-password", "Y");
  EXPECT_TRUE(allow_hide_connection_window());
  // Each row changes one of the three settings, so each is shown to be needed, and compared with
  // regard to case.
  for (auto [a, m, h] : {std::tuple{"Password", "use-permanent-password", "Y"},
                         std::tuple{"password", "use-both-passwords", "Y"},
                         std::tuple{"password", "use-permanent-password", "y"},
                         std::tuple{"", "use-permanent-password", "Y"},
                         std::tuple{"password", "USE-PERMANENT-PASSWORD", "Y"}}) {
    set(a, m, h);
    EXPECT_FALSE(allow_hide_connection_window()) << a << " " << m << " " << h;
  }
}
