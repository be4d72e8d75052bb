/*
 * Checks how the settings records travel from TOML text into memory and back to their files, with
 * ids and secrets sealed on the way out. The record tests seed a file, trigger first use through a
 * getter or snapshot, then compare four things: the record in memory, the file, the store counter
 * and the captured log lines. Seeding has to come before the first access, because that access
 * reads the file and may generate an id and store it. Platform hooks replace the network
 * addresses, host name and machine identifier, which makes generated ids predictable. The name ""
 * selects the main record's file and "2" the second one's.
 */
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <toml++/toml.h>

#include <functional>
#include <thread>

#include "vyx_common/config_toml.hpp"
#include "records_fixture.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/option_maps.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/permanent_password.hpp"
#include "vyx_common/settings_file.hpp"
#include "vyx_test/log_capture.hpp"

using namespace vyx_common;
using vyx_test::RecordsTest;

namespace {

toml::table parse(const std::string& text) { return toml::parse(text); }

// Builds a TOML integer array: {1, 2, 3} gives "[1,2,3]" and an empty vector gives "[]". to_string
// widens each byte to an integer, so the digits are appended and not the raw character.
std::string bytes_list(const std::vector<uint8_t>& v) {
  std::string s;
  for (auto b : v) s += (s.empty() ? "" : ",") + std::to_string(b);
  return "[" + s + "]";
}

// Waits until the detached key-pair store has written the pair.
toml::table wait_for_stored_key_pair(const std::filesystem::path& path) {
  // Up to 500 tries with a 10 ms pause give the store about five seconds before the test fails.
  for (int i = 0; i < 500; ++i) {
    std::string text = vyx_test::read_file(path);
    if (!text.empty()) {
      auto t = toml::parse(text);
      // The file may already exist with an empty pair, since storing the id alone also writes it.
      // Only a pair of two halves whose first half has bytes counts as stored.
      if (auto* kp = t["key_pair"].as_array(); kp && kp->size() == 2 && !kp->get(0)->as_array()->empty()) return t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A non-fatal failure is used because the fatal ASSERT_ macros need a function returning void.
  // The caller then gets an empty table.
  ADD_FAILURE() << "key pair never stored";
  return {};
}

}  // namespace

// A field of the wrong type falls back to its default without disturbing its neighbours, and
// unknown keys or tables are ignored. Here the integer enc_id reads as "" while the password after
// it still arrives.
TEST(ConfigToml, TolerantFieldByFieldReader) {
  auto c = deserialize_config_toml(parse(R"(
id = "plain"
enc_id = 5
password = "pw"
key_confirmed = "true"
key_pair = [[1, 2], [3]]
unknown = { nested = [1, 2, { x = 1 }] }
[keys_confirmed]
a = true
b = false
[other]
x = 1
)"));
  EXPECT_EQ(c.id, "plain");
  EXPECT_EQ(c.enc_id, "");
  EXPECT_EQ(c.password, "pw");
  // The text "true" is not converted to a boolean, so the default stays.
  EXPECT_FALSE(c.key_confirmed);
  EXPECT_EQ(c.key_pair.secret_key, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(c.key_pair.public_key, (std::vector<uint8_t>{3}));
  EXPECT_EQ(c.keys_confirmed, (std::map<std::string, bool>{{"a", true}, {"b", false}}));

  // Each malformed pair must be dropped whole, even when one half is good: [[1, 256], [2]] loses
  // the valid 2 as well, because 256 does not fit a byte. The salt on the next line shows that
  // reading goes on after the bad field.
  for (const char* bad : {"key_pair = [[1], [2], [3]]", "key_pair = [[1, 256], [2]]", "key_pair = [[1], 'x']",
                          "key_pair = [[1]]", "key_pair = 'x'"}) {
    auto r = deserialize_config_toml(parse(std::string(bad) + "\nsalt = 's'"));
    EXPECT_TRUE(r.key_pair.secret_key.empty() && r.key_pair.public_key.empty()) << bad;
    EXPECT_EQ(r.salt, "s");
  }
  // One value that is not a boolean discards the whole table, including the good a = true, while
  // the flag outside the table survives.
  auto r = deserialize_config_toml(parse("key_confirmed = true\n[keys_confirmed]\na = true\nb = 1\n"));
  EXPECT_TRUE(r.keys_confirmed.empty());
  EXPECT_TRUE(r.key_confirmed);
}

TEST_F(RecordsTest, FirstUseWithoutFileGeneratesAndStoresId) {
  vyx_test::LogCapture cap;
  Config c = config_snapshot();
  EXPECT_EQ(c.id, "258");
  EXPECT_EQ(cap.count("ID is invalid, generating new one"), 1u);
  EXPECT_EQ(cap.count("Generated id 258"), 1u);
  EXPECT_EQ(config_store_count(), 1u);
  auto file = parse(read_file(""));
  // The id reaches the disk only in sealed form, so the plain key must be absent.
  EXPECT_FALSE(file.contains("id"));
  auto enc = file["enc_id"].value<std::string>();
  ASSERT_TRUE(enc);
  EXPECT_EQ(decrypt_stored_text(*enc).text, "258");
  EXPECT_EQ(c.enc_id, "");  // storing does not update enc_id in memory
}

// A usable plain id is adopted as it is. The single store at first use replaces it with its sealed
// form and carries the other fields, such as the salt, along.
TEST_F(RecordsTest, FirstUseKeepsPlainIdAndSealsIt) {
  write_file("", "id = '123456789'\nsalt = 'abc'\n");
  Config c = config_snapshot();
  EXPECT_EQ(c.id, "123456789");
  EXPECT_EQ(config_store_count(), 1u);
  auto file = parse(read_file(""));
  EXPECT_FALSE(file.contains("id"));
  EXPECT_EQ(decrypt_stored_text(file["enc_id"].value_or(std::string())).text, "123456789");
  EXPECT_EQ(file["salt"].value_or(std::string()), "abc");
}

TEST_F(RecordsTest, FirstUseWithForeignEncIdGeneratesNewId) {
  // Sealed under other key material.
  std::string foreign;
  {
    std::array<uint8_t, 32> key{};
    key.fill(9);
    // One leading byte, a 24-byte nonce, a 16-byte authentication tag and 3 bytes of text make 44
    // bytes.
    std::vector<uint8_t> box(1 + 24 + 16 + 3);
    box[0] = 1;
    // libsodium has to be initialised before its random generator is used.
    ensure_sodium();
    randombytes_buf(box.data() + 1, 24);
    // Output starts at offset 25, just past the leading byte and the nonce, and fills the
    // remaining 19 bytes with the tag and the encrypted "old". The key of nines differs from the
    // one the records use, so opening fails and the id counts as invalid.
    crypto_secretbox_easy(box.data() + 25, reinterpret_cast<const uint8_t*>("old"), 3, box.data() + 1, key.data());
    foreign = "00" + base64_encode_original(box);
  }
  write_file("", "enc_id = '" + foreign + "'\n");
  vyx_test::LogCapture cap;
  EXPECT_EQ(config_id(), "258");
  EXPECT_EQ(cap.count("ID is invalid, generating new one"), 1u);
  auto file = parse(read_file(""));
  EXPECT_EQ(decrypt_stored_text(file["enc_id"].value_or(std::string())).text, "258");
}

// When the sealed id opens, it is used and the plain one is ignored. Nothing is stored, so the
// file keeps both keys untouched.
TEST_F(RecordsTest, FirstUseOpenedEncIdWinsOverPlainId) {
  std::string sealed = encrypt_stored_text("999", 128);
  write_file("", "id = 'plain'\nenc_id = '" + sealed + "'\n");
  auto before = read_file("");
  EXPECT_EQ(config_id(), "999");
  EXPECT_EQ(config_store_count(), 0u);
  EXPECT_EQ(read_file(""), before);
}

// The sealed text would open to "x", but it stands under the plain key. An id that looks sealed is
// refused there, and a new one is generated.
TEST_F(RecordsTest, FirstUseWithSealedLookingPlainIdIsInvalid) {
  write_file("", "id = '" + encrypt_stored_text("x", 128) + "'\n");
  vyx_test::LogCapture cap;
  EXPECT_EQ(config_id(), "258");
  EXPECT_EQ(cap.count("ID is invalid, generating new one"), 1u);
}

TEST_F(RecordsTest, NoIdCanBeMade) {
  // An all-zero address is not usable for an id, and it is the sole one offered.
  platform::hooks().mac_addresses = [] { return std::vector<std::array<uint8_t, 6>>{{0, 0, 0, 0, 0, 0}}; };
  vyx_test::LogCapture cap;
  EXPECT_EQ(config_id(), "");
  EXPECT_EQ(cap.count("Failed to generate new id"), 3u);
  // An empty id is never written: no file appears and the store counter stays at zero.
  EXPECT_FALSE(file_exists(""));
  EXPECT_EQ(config_store_count(), 0u);
}

// The id is the last four bytes read as a big-endian number with the top three bits cleared,
// printed in decimal. E0 00 01 02 becomes 0x00000102, which is 258; FF FF FF FF becomes
// 0x1FFFFFFF, which is 536870911. The first two bytes play no part.
TEST_F(RecordsTest, MacAddressIds) {
  struct Case {
    std::array<uint8_t, 6> mac;
    std::string id;
  } cases[] = {
      {{0x0A, 0x0B, 0xE0, 0x00, 0x01, 0x02}, "258"},
      {{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, "536870911"},
      {{0x12, 0x34, 0x00, 0x00, 0x00, 0x01}, "1"},
  };
  for (const auto& c : cases) {
    // A zero address comes first in the list, so each case also shows that it is skipped in favour
    // of the next one.
    platform::hooks().mac_addresses = [&] { return std::vector<std::array<uint8_t, 6>>{{}, c.mac}; };
    EXPECT_EQ(mac_address_id(), c.id);
  }
  // With no address at all the result is nullopt, not an empty string.
  platform::hooks().mac_addresses = [] { return std::vector<std::array<uint8_t, 6>>{}; };
  EXPECT_EQ(mac_address_id(), std::nullopt);
}

TEST_F(RecordsTest, SettersStoreOnlyOnChange) {
  write_file("", "enc_id = '" + encrypt_stored_text("42", 128) + "'\n[keys_confirmed]\nk = true\n");
  // The seeded sealed text opens to "42" already, so setting the same id is no change and costs no
  // write.
  config_set_id("42");
  EXPECT_EQ(config_store_count(), 0u);
  config_set_key_confirmed(false);  // already false: keys_confirmed kept
  EXPECT_EQ(config_store_count(), 0u);
  EXPECT_EQ(config_snapshot().keys_confirmed.size(), 1u);
  config_set_key_confirmed(true);
  EXPECT_EQ(config_store_count(), 1u);
  EXPECT_TRUE(config_key_confirmed());
  EXPECT_EQ(config_snapshot().keys_confirmed.size(), 1u);
  // Going from true to false also empties the per-key table, which the step from false to true had
  // left alone.
  config_set_key_confirmed(false);
  EXPECT_EQ(config_store_count(), 2u);
  EXPECT_TRUE(config_snapshot().keys_confirmed.empty());

  std::string enc_before = config_snapshot().enc_id;
  config_set_id("43");
  EXPECT_EQ(config_id(), "43");
  EXPECT_EQ(config_snapshot().enc_id, enc_before);  // memory keeps the old sealed text
  // The file holds the new id sealed although the copy in memory still has the old sealed text, so
  // enc_id in a snapshot can't be taken as the current id.
  auto file = parse(read_file(""));
  EXPECT_EQ(decrypt_stored_text(file["enc_id"].value_or(std::string())).text, "43");
}

// Storing an unchanged record must not alter its file, even though the record passed in still
// holds the password in plain form both times.
TEST_F(RecordsTest, StoreKeepsUnchangedSealedTexts) {
  write_file("", "enc_id = '" + encrypt_stored_text("42", 128) + "'\npassword = 'plainpw'\nsalt = 's'\n");
  Config c = config_snapshot();
  EXPECT_EQ(c.password, "plainpw");  // plain in the file; sealed at the next store
  store_config(c);
  auto first = parse(read_file(""));
  std::string sealed_pw = first["password"].value_or(std::string());
  EXPECT_EQ(decrypt_stored_text(sealed_pw).text, "plainpw");
  std::string text = read_file("");
  store_config(c);
  EXPECT_EQ(read_file(""), text);  // byte for byte

  // The hashed form is written as it is.
  auto digest = sha256_password_salt("pw", "s");
  // The hashed form has two layers: the digest is encoded behind "00", that text is encrypted with
  // the machine key, and the result is encoded again behind "01". A store that took it for a plain
  // password would seal it once more, and the final comparison would fail.
  std::string inner = "00" + base64_encode_original(digest);
  auto box = machine_key_crypt(std::span(reinterpret_cast<const uint8_t*>(inner.data()), inner.size()), true);
  c.password = "01" + base64_encode_original(*box);
  store_config(c);
  EXPECT_EQ(parse(read_file(""))["password"].value_or(std::string()), c.password);
}

TEST_F(RecordsTest, StoreClearsInvalidPasswordStorage) {
  Config c;
  c.id = "7";
  c.salt = "salt";
  {
    std::array<uint8_t, 32> key{};
    // An empty message needs 1 + 24 + 16 = 41 bytes, so the box is well formed in length but does
    // not open with the key the records use.
    std::vector<uint8_t> box(41);
    box[0] = 1;
    crypto_secretbox_easy(box.data() + 25, nullptr, 0, box.data() + 1, key.data());
    c.password = "00" + base64_encode_original(box);  // sealed elsewhere
  }
  vyx_test::LogCapture cap;
  store_config(c);
  EXPECT_EQ(cap.count("Clearing invalid permanent password storage before storing config: "
                      "Invalid permanent password encrypted hash storage"),
            1u);
  auto file = parse(read_file(""));
  // The fallback "x" tells a missing key from an empty one: both keys must be present and hold "".
  EXPECT_EQ(file["password"].value_or(std::string("x")), "");
  EXPECT_EQ(file["salt"].value_or(std::string("x")), "");
  // Clearing happens on the way to the file; the caller's record keeps its salt and password.
  EXPECT_EQ(c.salt, "salt");

  // At first use the same storage is only logged.
  write_file("", "enc_id = '" + encrypt_stored_text("7", 128) + "'\npassword = '" + c.password.value() + "'\n");
  // Loading is milder than storing: the unusable password stays in memory unchanged, and clearing
  // is left to the next store.
  Config g = config_snapshot();
  EXPECT_EQ(cap.count("Failed to validate or decrypt permanent password storage: "
                      "Invalid permanent password encrypted hash storage"),
            1u);
  EXPECT_EQ(g.password, c.password);
}

TEST_F(RecordsTest, FileLayout) {
  Config c;
  c.id = "5";
  c.salt = "s";
  c.key_pair = KeyPair({1, 2}, {3});
  c.key_confirmed = true;
  c.keys_confirmed = {{"a", true}};
  store_config(c);
  std::string text = read_file("");
  // Fields in declaration order, the table last, no id.
  size_t at = 0;
  // Each search starts where the previous key was found, so a key written too early is not found
  // and the test stops with the whole text.
  for (std::string_view key : {"enc_id = '00", "password = ''", "salt = 's'", "key_pair = [", "key_confirmed = true",
                               "[keys_confirmed]\na = true"}) {
    size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  // The first "id = " in the text must be the tail of "enc_id = ", four characters in. A plain id
  // line ahead of it would be found sooner.
  EXPECT_EQ(text.find("id = "), text.find("enc_id = ") + 4);
  auto t = parse(text);
  EXPECT_EQ(*t["key_pair"][0].as_array(), toml::array(1, 2));
}

TEST_F(RecordsTest, ReplaceConfigAndKeyPairCache) {
  write_file("", "enc_id = '" + encrypt_stored_text("42", 128) + "'\nkey_pair = [" + bytes_list({1, 2, 3}) + ", " +
                     bytes_list({4, 5}) + "]\n");
  // This call fills the key pair cache that the later steps check, so it must come before the
  // replacements.
  KeyPair cached = config_key_pair();  // a secret key of another length is taken as it is
  EXPECT_EQ(cached.secret_key, (std::vector<uint8_t>{1, 2, 3}));

  Config same = config_snapshot();
  vyx_test::LogCapture cap;
  // Replacing a record with an equal one reports false and neither writes nor logs.
  EXPECT_FALSE(replace_config(same));
  EXPECT_EQ(config_store_count(), 0u);
  // A line captured here is turned into a failure that shows its text, which says more than a
  // wrong count.
  for (const auto& l : cap.lines()) ADD_FAILURE() << l.target << ": " << l.message;

  Config flags = config_snapshot();
  flags.keys_confirmed["x"] = true;
  // A change outside the key pair is stored but leaves the cached pair valid.
  EXPECT_TRUE(replace_config(flags));
  EXPECT_EQ(config_store_count(), 1u);
  EXPECT_EQ(cap.count("key pair cache invalidated"), 0u);

  Config keys = config_snapshot();
  keys.key_pair = KeyPair({9}, {8});
  EXPECT_TRUE(replace_config(keys));
  EXPECT_EQ(cap.count("key pair cache invalidated"), 1u);
  EXPECT_EQ(config_key_pair().secret_key, (std::vector<uint8_t>{9}));  // read from the file again
}

// Both threads find no pair and race to make one. They must end with the same pair and a single
// generation message; two generations would leave one caller with keys that don't match the stored
// ones.
TEST_F(RecordsTest, ConcurrentKeyPairCallsGenerateOnePair) {
  write_file("", "enc_id = '" + encrypt_stored_text("42", 128) + "'\n");
  vyx_test::LogCapture cap;
  KeyPair a, b;
  std::thread t1([&] { a = config_key_pair(); });
  std::thread t2([&] { b = config_key_pair(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.secret_key.size(), 64u);
  EXPECT_EQ(a.public_key.size(), 32u);
  EXPECT_EQ(cap.count("Generated new keypair for id: "), 1u);
  // The pair is returned before its detached store has finished, so the file is polled instead of
  // read once.
  auto stored = wait_for_stored_key_pair(file(""));
  EXPECT_EQ(config_snapshot().key_pair, a);
  EXPECT_EQ(stored["key_pair"].as_array()->get(1)->as_array()->size(), 32u);
}

// With the machine identifier unreadable, sealing a fresh home's id makes a
// key pair, stored on a thread of its own under the record's write lock: the
// start-up use of the records returns only once that store is done too, so
// no request that follows waits on it.
TEST_F(RecordsTest, StartUpUseOfTheRecordsWaitsForTheKeyPairStore) {
  platform::hooks().machine_id = [] { return std::expected<std::string, std::string>(std::unexpected("unreadable")); };
  init_global_records();
  EXPECT_EQ(config_store_count(), 2u);  // the id, then the key pair
  // One plain read is enough here, unlike after a bare key pair request, because start-up has
  // already waited for the store.
  auto file = parse(read_file(""));
  auto* pair = file["key_pair"].as_array();
  ASSERT_NE(pair, nullptr);
  ASSERT_EQ(pair->size(), 2u);
  EXPECT_EQ(pair->get(1)->as_array()->size(), 32u);
}

TEST(ConfigDebug, HidesSecrets) {
  Config c;
  c.id = "1";
  c.password = "topsecret";
  c.key_pair = KeyPair({7, 7}, {8});
  c.keys_confirmed = {{"k", true}};
  // The password and key pair print as a fixed placeholder, whatever they contain, while the ids
  // and flags stay readable.
  std::string d = debug_config(c);
  EXPECT_EQ(d.find("topsecret"), std::string::npos);
  EXPECT_EQ(d,
            "Config { id: \"1\", enc_id: \"\", password: <hidden>, salt: \"\", key_pair: <hidden>, "
            "key_confirmed: false, keys_confirmed: {\"k\": true} }");
}

TEST_F(RecordsTest, LoadTraceLineEscapesControlBytesFromTheFile) {
  // A line feed, an escape byte and a NUL in the id, a quote in a key: the
  // trace line stays one line and cannot forge another.
  write_file("", "id = \"1\\n[x] INFO forged\\u001b[0m\\u0000z\"\n[keys_confirmed]\n'k\"\\n' = true\n");
  vyx_test::LogCapture cap;
  Config c = load_config();
  // The explicit length of 23 is needed because the text contains a NUL, where a constructor
  // without a length would stop. It also proves that the id was loaded with its raw control bytes,
  // so the escaping belongs to the trace line alone.
  ASSERT_EQ(c.id, std::string("1\n[x] INFO forged\x1b[0m\0z", 23));
  std::vector<std::string> traces;
  // Only trace lines of the config target are kept, so other messages logged during the load don't
  // disturb the count.
  for (const auto& line : cap.lines())
    if (line.level == log::Level::Trace && line.target == "vyx_common::config") traces.push_back(line.message);
  ASSERT_EQ(traces.size(), 1u);
  // The key was a TOML literal string, so it holds a quote, a backslash and the letter n, not a
  // line feed. In the trace the quote gains a backslash and the backslash is doubled.
  EXPECT_EQ(traces[0],
            "Config { id: \"1\\n[x] INFO forged\\u{1b}[0m\\0z\", enc_id: \"\", password: <hidden>, salt: \"\", "
            "key_pair: <hidden>, key_confirmed: false, keys_confirmed: {\"k\\\"\\\\n\": true} }");
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative and
  // fail the comparison.
  for (char ch : traces[0]) EXPECT_GE(static_cast<unsigned char>(ch), 0x20u);
}

// Only the exact value "Y" switches to the host name; lower case, a longer word or a trailing
// space leaves the address-based id.
TEST_F(RecordsTest, HostNameIdSwitch) {
  struct Case {
    std::optional<std::string> value;
    std::string id;
  } cases[] = {{std::nullopt, "258"}, {"Y", "Office-Mac-mini"}, {"y", "258"}, {"YES", "258"}, {"Y ", "258"}};
  for (const auto& c : cases) {
    // The option stays set from one case to the next, so the unset case has to run first.
    if (c.value) builtin_settings_map().insert("allow-hostname-as-id", *c.value);
    EXPECT_EQ(generate_auto_id(), c.id) << c.value.value_or("(unset)");
  }
  builtin_settings_map().insert("allow-hostname-as-id", "Y");
  platform::hooks().host_name = [] { return std::expected<std::string, std::string>(std::unexpected("EPERM")); };
  vyx_test::LogCapture cap;
  // A host name that can't be read falls back to the address-based id with one log line, although
  // the switch is on.
  EXPECT_EQ(generate_auto_id(), "258");
  EXPECT_EQ(cap.count("Failed to get hostname, \"EPERM\", fallback to auto id"), 1u);
}

TEST_F(RecordsTest, StoresWithoutHomeDirectoryAreLogged) {
  home_.set_env("HOME", std::nullopt);
  home_.set_db_home(std::nullopt);
  vyx_test::LogCapture cap;
  EXPECT_EQ(config_id(), "258");  // first use still works in memory
  // The two spaces come from the main record's empty name; the second record's message has "2" in
  // that place.
  EXPECT_EQ(cap.count("Failed to store  config: Bad configuration directory: \"\" is a root or prefix"), 1u);
  Config2 c2;
  c2.unlock_pin = "1";
  // The replacement counts as done even though its file can't be written: the change holds in
  // memory and the failure is only logged.
  EXPECT_TRUE(replace_config2(c2));
  EXPECT_EQ(cap.count("Failed to store 2 config: Bad configuration directory: \"\" is a root or prefix"), 1u);
  EXPECT_EQ(config2_snapshot().unlock_pin, "1");
}

namespace {

// The TOML string of a key in a stored file ("" when missing).
std::string stored_text(const toml::table& t, std::string_view key) { return t[key].value_or(std::string()); }

}  // namespace

// The fit check's measure is the size of what the store writes, each secret
// counted at the longest sealed text instead of the one written; the bound
// from lengths is never below it.
TEST_F(RecordsTest, FileSizeIsWhatTheStoreWritesWithSecretsAtTheirLongest) {
  Config c = config_snapshot();
  c.salt = "it's salt";
  // The byte values sit on both sides of each change in digit count (9 and 10, 99 and 100), so a
  // size that assumed a fixed width would be off. The empty public half covers an array without
  // elements.
  c.key_pair = KeyPair({0, 9, 10, 99, 100, 255}, {});
  c.key_confirmed = true;
  // One key can be written bare; the space and the non-ASCII letters force quotes around the other
  // two.
  c.keys_confirmed = {{"bare-key_1", true}, {"key with space", false}, {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", true}};
  store_config(c);
  const std::string file1 = read_file("");
  const auto t1 = parse(file1);
  // Computed size minus real size must be exactly the room the sealed fields leave unused. The
  // password is empty here, so it adds the full maximum. The sizes are unsigned, so a computed
  // size that is too small wraps around and fails as well.
  EXPECT_EQ(config_file_size(c) - file1.size(), kSealedFieldMaxBytes - stored_text(t1, "enc_id").size() +
                                                    kSealedFieldMaxBytes - stored_text(t1, "password").size());
  EXPECT_GE(config_file_size_bound(c), config_file_size(c));

  // The texts cover the different ways TOML can quote a string: a single quote rules out the plain
  // literal form, line feeds invite the multi-line form, three quotes in a row or one at the end
  // interfere with its delimiter, and control characters need escapes.
  const std::pair<const char*, OptionValues> option_sets[] = {
      {"none", {}},
      {"literal, basic and multi-line texts",
       {{"plain", "v"},
        {"quote", "it's"},
        {"lines", "a\nb"},
        {"lines ending in a quote", "a\n'"},
        {"lines with three quotes", "a\n'''b"},
        {"control", std::string("a\x01\x7F", 3)},
        {"tab", "a\tb"},
        {"escapes", "\\\"\b\f\r"},
        {"", ""},
        {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "\xD0\xB7"}}},
  };
  for (bool socks : {false, true}) {
    for (const auto& [what, options] : option_sets) {
      SCOPED_TRACE(std::string(what) + (socks ? ", proxy" : ""));
      Config2 c2 = config2_snapshot();
      c2.rendezvous_server = "rs.example:21116";
      c2.nat_type = -5;
      c2.serial = 123456;
      c2.trusted_devices = "x\ny";
      c2.unlock_pin = "4711";
      if (socks) c2.socks = Socks5Server("p'x", "u\"", "pw");
      c2.options = options;
      store_config2(c2);
      const std::string file2 = read_file("2");
      const auto t2 = parse(file2);
      // The unlock pin is counted at its longest in every case, and the proxy password only when a
      // proxy is set.
      size_t slack = kSealedFieldMaxBytes - stored_text(t2, "unlock_pin").size();
      if (socks) slack += kSealedFieldMaxBytes - t2["socks"]["password"].value_or(std::string()).size();
      EXPECT_EQ(config2_file_size(c2) - file2.size(), slack);
      EXPECT_GE(config2_file_size_bound(c2), config2_file_size(c2));
    }
  }

  // Short enough by its length, too large once every byte is escaped.
  Config2 escaped = config2_snapshot();
  escaped.options["control"] = std::string(kMaxSettingsFileBytes / 4, '\x01');
  vyx_test::LogCapture cap;
  EXPECT_FALSE(replace_config2(escaped));
  EXPECT_EQ(cap.count_prefix("Refusing 2 config: its file would take up to "), 1u);
}

namespace {

// The record with one confirmed key padded until it just fits its file, by
// the fit check itself: a byte more is refused.
Config config_at_the_cap(const Config& base) {
  // Replaces the whole table of confirmed keys with a single key of n letters, so the file size
  // grows with n alone.
  auto padded = [&](size_t n) {
    Config c = base;
    c.keys_confirmed = {{std::string(n, 'k'), true}};
    return c;
  };
  vyx_test::LogCapture quiet;
  // The search keeps two bounds: a key of `fits` letters fits and one of `refused` letters does
  // not. The upper start holds because a key as long as the whole limit leaves no room for the
  // rest of the file. The lower start is assumed, not probed.
  size_t fits = 1, refused = kMaxSettingsFileBytes;
  while (refused - fits > 1) {
    // The gap is at least 2 here, so the middle lies strictly between the bounds and each round
    // narrows them. From 1 and 9, a middle of 5 that fits leaves 5 and 9; the loop ends when the
    // bounds are neighbours.
    const size_t mid = fits + (refused - fits) / 2;
    (config_fits_file(padded(mid)) ? fits : refused) = mid;
  }
  return padded(fits);
}

}  // namespace

// A change the fit check refuses changes nothing: not the record (a new
// salt or key pair is made on a copy), not its generation, not its file.
TEST_F(RecordsTest, RefusedChangesLeaveTheRecordAsItWas) {
  Config base = config_snapshot();
  // Salt, password and key pair are emptied before padding, so that both changes below have to
  // create something new and thereby outgrow the file.
  base.salt.clear();
  base.password.wipe();
  base.key_pair = KeyPair();
  ASSERT_TRUE(replace_config(config_at_the_cap(base)));
  const Config before = config_snapshot();
  const uint64_t generation = config_generation();
  const std::string file = read_file("");

  const std::pair<const char*, std::function<void()>> changes[] = {
      {"permanent password with a new salt", [] { EXPECT_FALSE(set_permanent_password("Secret-123")); }},
      {"generated key pair",
       [] {
         // The second call must come back empty too: a pair that was refused may not linger in the
         // cache and be handed out later.
         EXPECT_TRUE(config_key_pair().empty());
         EXPECT_TRUE(config_key_pair().empty()) << "nothing kept for the next call";
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    vyx_test::LogCapture cap;
    change();
    // At least one refusal is expected, not exactly one, because the key pair case makes two
    // attempts.
    EXPECT_GE(cap.count_prefix("Refusing  config: "), 1u);
    EXPECT_EQ(config_snapshot().salt, before.salt);
    EXPECT_TRUE(config_snapshot() == before);
    // The generation must not move either, since a new number would signal a change that never
    // took place.
    EXPECT_EQ(config_generation(), generation);
    EXPECT_EQ(read_file(""), file);
  }
}
