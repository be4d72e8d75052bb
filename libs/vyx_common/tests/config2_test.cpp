/*
 * Checks how the Config2 record is read from TOML, kept in memory and stored on disk. Text goes
 * through deserialize_config2_toml for the pure reading tests; the RecordsTest cases write real
 * files and go through config2_snapshot, replace_config2 and store_config2. Secrets are plain in
 * the snapshot and sealed in the file, which is why file checks run them through
 * decrypt_stored_text. Changes have to pass a size check before they touch memory or disk, and the
 * store count and captured log lines show whether a write or a refusal took place.
 */
#include "vyx_common/config2.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "vyx_common/config_toml.hpp"
#include "records_fixture.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/permanent_password.hpp"
#include "vyx_common/settings_file.hpp"
#include "vyx_common/trusted_devices.hpp"
#include "vyx_test/log_capture.hpp"

#include <chrono>
#include <filesystem>
#include <functional>

using namespace vyx_common;
using vyx_test::RecordsTest;

namespace {

// The text has to be well-formed TOML; the error string covers what the deserializer itself
// rejects, such as a wrong socks form.
std::expected<Config2, std::string> read(const std::string& text) {
  return deserialize_config2_toml(toml::parse(text));
}

}  // namespace

// A value of the wrong type or outside the 32-bit range falls back to its default without failing
// the record. The options map is taken whole or not at all: b = 2 is no string, so a = "1" is lost
// with it.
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
  EXPECT_EQ(c->options, (OptionValues{{"x", "y"}}));
  EXPECT_EQ(read("nat_type = 1.5\n")->nat_type, 0);
}

// Unlike the other fields, socks can fail the whole read. A table is read by key and an array by
// position, where a non-string leaves its own slot empty: ['p', 2, 'w'] keeps 'w' as the password.
// Dates count as a present but empty server, while a fourth element or a plain string, number or
// boolean is an error.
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

// One bad socks value costs the whole record: the valid rendezvous_server next to it is dropped as
// well, and the load reports this in a single log line.
TEST_F(RecordsTest, Config2RejectedFileGivesDefaults) {
  write_file("2", "rendezvous_server = 'x'\nsocks = 'p'\n");
  vyx_test::LogCapture cap;
  Config2 c = load_config2();
  EXPECT_EQ(c, Config2());
  EXPECT_EQ(cap.count("Failed to load config '" + file("2").string() + "': Bad TOML data"), 1u);
}

TEST_F(RecordsTest, Config2FirstUseSealsPlainSecretsOnce) {
  write_file("2", "unlock_pin = '123456'\nserial = 7\n[socks]\nproxy = 'socks5://h:1'\npassword = 'pw'\n");
  // The first snapshot loads the file, finds plain secrets and writes them back sealed, while the
  // caller still gets them in plain form.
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
  // The pin is already sealed in the file, so loading has nothing to convert and must not rewrite
  // it.
  write_file("2", "unlock_pin = '" + encrypt_stored_text("42", 128) + "'\n");
  EXPECT_EQ(config2_snapshot().unlock_pin, "42");
  EXPECT_EQ(config2_store_count(), 0u);
}

// Returns true only if the record differs from the one in force. An equal record is not stored, so
// no file appears for the unchanged first snapshot.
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

  // Built with the options inserted the other way round; insertion order must not count as a
  // change, so the store count stays at 1.
  Config2 reordered = snap;
  reordered.socks = Socks5Server("p", "u", "secret");
  reordered.options.emplace("a", "1");
  reordered.options.emplace("b", "2");
  EXPECT_FALSE(replace_config2(reordered));
  EXPECT_EQ(config2_store_count(), 1u);
}

// Storing reads the existing file first, which explains the one load error in the log, and then
// replaces the unreadable content. An unset socks is left out of the file altogether.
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

// A key with an empty value is not the same as a missing key, and a default Socks5Server is not
// the same as no server.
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

// A change whose file the next start could not read (larger than the load's
// cap) is refused before it is installed, on every road a change takes:
// memory and file keep the records in force, with one error line.
TEST_F(RecordsTest, ChangesTooLargeForTheirFileAreRefusedBeforeTheyAreInstalled) {
  // Gives both records a non-default value and a file on disk, so the comparisons below would
  // notice a reset as well as a partial change.
  config2_set_option("seq", "1");
  config_set_salt("salt1");
  const Config2 config2 = config2_snapshot();
  const Config config = config_snapshot();
  const std::string file1 = read_file(""), file2 = read_file("2");
  const std::string big(9u << 20, 'x');
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* line;
  } cases[] = {
      {"replace_config2", [&] {
         Config2 c = config2;
         c.options["big"] = big;
         EXPECT_FALSE(replace_config2(std::move(c)));
       }, "Refusing 2 config: "},
      {"install_config2", [&] {
         Config2 c = config2;
         c.rendezvous_server = big;
         EXPECT_FALSE(install_config2(std::move(c)));
       }, "Refusing 2 config: "},
      {"option setter", [&] { config2_set_option("big", big); }, "Refusing 2 config: "},
      {"options setter", [&] { config2_set_options({{"seq", "2"}, {"big", big}}); }, "Refusing 2 config: "},
      {"replace_config", [&] {
         Config c = config;
         c.keys_confirmed[big] = true;
         EXPECT_FALSE(replace_config(std::move(c)));
       }, "Refusing  config: "},
      {"salt setter", [&] { config_set_salt(big); }, "Refusing  config: "},
      {"id setter", [&] { config_set_id(big); }, "Refusing  config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vyx_test::LogCapture cap;
    c.change();
    EXPECT_EQ(config2_snapshot(), config2);
    EXPECT_EQ(config_snapshot(), config);
    EXPECT_EQ(read_file("2"), file2);
    EXPECT_EQ(read_file(""), file1);
    EXPECT_EQ(cap.count_prefix(c.line), 1u);
    EXPECT_EQ(cap.lines().size(), 1u);
  }

  // Each part fits; together they do not: the trusted-device list that
  // would tip the record over is refused, not adopted in memory either.
  const std::string most(kMaxSettingsFileBytes - (1u << 20), 'm');
  config2_set_option("most", most);
  ASSERT_EQ(config2_snapshot().options["most"], most);
  const Config2 with_most = config2_snapshot();
  {
    vyx_test::LogCapture cap;
    set_trusted_devices({TrustedDevice{{1}, now, "id", std::string(1000000, 'n'), "Linux"}});
    EXPECT_EQ(cap.count_prefix("Refusing 2 config: "), 1u);
  }
  EXPECT_EQ(config2_snapshot(), with_most);
  EXPECT_TRUE(config2_trusted_devices().empty());
  // Reads the file again rather than the snapshot, to show that the last accepted record is still
  // on disk.
  EXPECT_EQ(load_config2().options["most"], most);
}

// Right below the cap a record is stored and read back whole.
TEST_F(RecordsTest, ARecordJustBelowTheCapIsStoredAndReadBack) {
  Config2 c = config2_snapshot();
  // The 4096 bytes left have to hold the remaining fields, including the sealed pin and password,
  // which are longer than their plain text.
  c.options["big"] = std::string(kMaxSettingsFileBytes - 4096, 'b');
  c.unlock_pin = "4711";
  c.socks = Socks5Server("p", "u", "pw");
  vyx_test::LogCapture cap;
  ASSERT_TRUE(replace_config2(c));
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_LE(std::filesystem::file_size(file("2")), kMaxSettingsFileBytes);
  Config2 back = load_config2();
  EXPECT_EQ(back.options, c.options);
  EXPECT_EQ(decrypt_stored_text(back.unlock_pin).text, "4711");
}
