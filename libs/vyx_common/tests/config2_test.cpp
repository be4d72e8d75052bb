#include "vyx_common/config2.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "config/config_toml.hpp"
#include "records_fixture.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_test/log_capture.hpp"

using namespace vyx_common;
using vyx_test::RecordsTest;

namespace {

std::expected<Config2, std::string> read(const std::string& text) {
  return deserialize_config2_toml(toml::parse(text));
}

}  // namespace

TEST(Config2Toml, ReaderTolerance) {
  auto c = read(R"(
rendezvous_server = "rs.example:21116"
nat_type = "5"
serial = 4294967296
unlock_pin = 1234
trusted_devices = "00abc"
unknown = [1, 2]
[options]
a = "1"
b = 2
)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rendezvous_server, "rs.example:21116");
  EXPECT_EQ(c->nat_type, 0);
  EXPECT_EQ(c->serial, 0);
  EXPECT_EQ(c->unlock_pin, "");
  EXPECT_EQ(c->trusted_devices, "00abc");
  EXPECT_TRUE(c->options.empty());
  EXPECT_FALSE(c->socks);

  c = read("nat_type = -1\nserial = 2147483647\n[options]\nx = 'y'\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nat_type, -1);
  EXPECT_EQ(c->serial, 2147483647);
  EXPECT_EQ(c->options, (ConfigOptions{{"x", "y"}}));
  EXPECT_EQ(read("nat_type = 1.5\n")->nat_type, 0);
}

TEST(Config2Toml, SocksForms) {
  struct Case {
    std::string toml;
    bool ok;
    std::optional<Socks5Server> socks;
  } cases[] = {
      {"socks = { proxy = 'p', username = 'u', password = 'w', other = 1 }", true, Socks5Server("p", "u", "w")},
      {"[socks]\nproxy = 5\nusername = 'u'", true, Socks5Server("", "u", "")},
      {"socks = ['p', 'u']", true, Socks5Server("p", "u", "")},
      {"socks = ['p', 2, 'w']", true, Socks5Server("p", "", "w")},
      {"socks = []", true, Socks5Server()},
      {"socks = 1979-05-27", true, Socks5Server()},
      {"socks = 1979-05-27T07:32:00Z", true, Socks5Server()},
      {"socks = ['a', 'b', 'c', 'd']", false, std::nullopt},
      {"socks = 'p'", false, std::nullopt},
      {"socks = 5", false, std::nullopt},
      {"socks = true", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read(c.toml);
    ASSERT_EQ(r.has_value(), c.ok) << c.toml;
    if (r) {
      EXPECT_EQ(r->socks, c.socks) << c.toml;
    }
  }
}

TEST_F(RecordsTest, Config2RejectedFileGivesDefaults) {
  write_file("2", "rendezvous_server = 'x'\nsocks = 'p'\n");
  vyx_test::LogCapture cap;
  Config2 c = load_config2();
  EXPECT_EQ(c, Config2());
  EXPECT_EQ(cap.count("Failed to load config '" + file("2").string() + "': Bad TOML data"), 1u);
}

TEST_F(RecordsTest, Config2FirstUseSealsPlainSecretsOnce) {
  write_file("2", "unlock_pin = '123456'\nserial = 7\n[socks]\nproxy = 'socks5://h:1'\npassword = 'pw'\n");
  Config2 c = config2_snapshot();
  EXPECT_EQ(c.unlock_pin, "123456");
  ASSERT_TRUE(c.socks);
  EXPECT_EQ(c.socks->password, "pw");
  EXPECT_EQ(c.serial, 7);
  EXPECT_EQ(config2_store_count(), 1u);
  auto file = toml::parse(read_file("2"));
  std::string pin = file["unlock_pin"].value_or(std::string());
  std::string pw = file["socks"]["password"].value_or(std::string());
  EXPECT_TRUE(pin.starts_with("00"));
  EXPECT_EQ(decrypt_stored_text(pin).text, "123456");
  EXPECT_EQ(decrypt_stored_text(pw).text, "pw");

  // Unchanged secrets keep their sealed text byte for byte.
  std::string before = read_file("2");
  store_config2(c);
  EXPECT_EQ(read_file("2"), before);
}

TEST_F(RecordsTest, Config2FirstUseWithSealedSecretsStoresNothing) {
  write_file("2", "unlock_pin = '" + encrypt_stored_text("42", 128) + "'\n");
  EXPECT_EQ(config2_snapshot().unlock_pin, "42");
  EXPECT_EQ(config2_store_count(), 0u);
}

TEST_F(RecordsTest, ReplaceConfig2) {
  Config2 snap = config2_snapshot();
  EXPECT_FALSE(replace_config2(snap));
  EXPECT_FALSE(file_exists("2"));

  Config2 next = snap;
  next.options.emplace("b", "2");
  next.options.emplace("a", "1");
  next.socks = Socks5Server("p", "u", "secret");
  EXPECT_TRUE(replace_config2(next));
  EXPECT_EQ(config2_store_count(), 1u);
  auto file = toml::parse(read_file("2"));
  EXPECT_EQ(decrypt_stored_text(file["socks"]["password"].value_or(std::string())).text, "secret");
  EXPECT_EQ(config2_snapshot().socks->password, "secret");

  Config2 reordered = snap;
  reordered.socks = Socks5Server("p", "u", "secret");
  reordered.options.emplace("a", "1");
  reordered.options.emplace("b", "2");
  EXPECT_FALSE(replace_config2(reordered));
  EXPECT_EQ(config2_store_count(), 1u);
}

TEST_F(RecordsTest, Config2StoreOverCorruptFile) {
  Config2 c;
  c.unlock_pin = "9";
  write_file("2", "not toml ===");
  vyx_test::LogCapture cap;
  store_config2(c);
  EXPECT_EQ(cap.count_prefix("Failed to load config '"), 1u);
  auto file = toml::parse(read_file("2"));
  EXPECT_EQ(decrypt_stored_text(file["unlock_pin"].value_or(std::string())).text, "9");
  EXPECT_FALSE(file.contains("socks"));
}

TEST(Config2Records, EqualityAndMaps) {
  EXPECT_TRUE(config_maps_equal({{"a", "1"}}, {{"a", "1"}}));
  EXPECT_FALSE(config_maps_equal({{"a", "1"}}, {{"a", "2"}}));
  EXPECT_FALSE(config_maps_equal({{"a", "1"}}, {{"a", "1"}, {"b", ""}}));
  Config2 a, b;
  b.socks = Socks5Server();
  EXPECT_NE(a, b);
  a.socks = Socks5Server();
  EXPECT_EQ(a, b);
}
