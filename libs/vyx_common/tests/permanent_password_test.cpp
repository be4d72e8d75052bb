/*
 * Checks the life of the permanent password: setting, clearing, disabling it, the preset one, and
 * how stored texts are classified. Tests put a state in place through set_storage or the settings
 * maps, call the public functions, and then look at the record in memory, the file and the number
 * of stores. Password and salt belong together, since the stored digest is made from both. Setting
 * a password also reaches into the second record, where it empties the trusted devices.
 */
#include "vyx_common/permanent_password.hpp"

#include "records_fixture.hpp"
#include "store_counter.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/option_maps.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/random_text.hpp"
#include "vyx_common/trusted_devices.hpp"
#include "vyx_test/log_capture.hpp"

#include <gtest/gtest.h>

using namespace vyx_common;
using vyx_test::StoreCounter;

// An empty subclass gives these tests a suite name of their own while they share the setup of
// RecordsTest.
class PermanentPassword : public vyx_test::RecordsTest {};

namespace {

// Writes both fields as they are, without hashing or checks, so a test can create states that
// set_permanent_password wouldn't produce. This may itself store the file, so some tests drop the
// count with take() afterwards.
void set_storage(std::string password, std::string salt) {
  update_global_config([&](Config& c) {
    c.password = std::move(password);
    c.salt = std::move(salt);
    return true;
  });
}

std::vector<uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// "01" + Base64 of the sealed bytes of an inner text.
std::string wrap_v1(std::string_view inner) {
  return "01" + base64_encode_original(*machine_key_crypt(to_bytes(inner), true));
}

// Takes the record by value because validation may replace a sealed password with its opened text,
// and the caller's record must stay as it was.
std::string validation_error(Config c) {
  auto r = validate_permanent_password_storage(c);
  return r ? std::string() : r.error();
}

// Returns void because ASSERT_EQ needs that. A failure there leaves only this helper, and the
// calling test goes on.
void trust_one_device() {
  set_trusted_devices({{{1}, std::numeric_limits<int64_t>::max(), "id", "name", "Linux"}});
  ASSERT_EQ(config2_trusted_devices().size(), 1u);
}

}  // namespace

TEST_F(PermanentPassword, HashedStorageRoundTrip) {
  StoreCounter stores(settings_file_path(""));
  config_id();  // first use of Config stores the record
  // take() returns the stores since the last call and starts again from zero, so this drops the
  // one from first use.
  stores.take();
  trust_one_device();
  ASSERT_TRUE(set_permanent_password("s3cret"));
  // Salt and password reach the file in a single store, so it never holds the new hash without its
  // salt.
  EXPECT_EQ(stores.take(), 1);
  auto [s, t] = permanent_password_storage_and_salt();
  ASSERT_EQ(t.size(), 32u);
  for (char ch : t) EXPECT_NE(kSaltAlphabet.find(ch), std::string_view::npos);
  // The length depends on the 32-byte digest and not on the password, so 118 holds for every
  // hashed password.
  EXPECT_EQ(s.size(), 118u);
  EXPECT_TRUE(s.starts_with("01"));
  EXPECT_EQ(parse_hashed_password_storage(s), sha256_password_salt("s3cret", t));
  EXPECT_TRUE(permanent_password_is_set());
  EXPECT_FALSE(permanent_password_is_preset());
  EXPECT_TRUE(config2_trusted_devices().empty());
  // The emptied list is stored as a sealed "[]", not as an empty text.
  EXPECT_EQ(decrypt_stored_text(config2_snapshot().trusted_devices).text, "[]");
  // The file holds the hashed form unchanged, with the salt.
  Config file = load_config();
  EXPECT_EQ(file.password, s);
  EXPECT_EQ(file.salt, t);
  Config checked = file;
  EXPECT_TRUE(validate_permanent_password_storage(checked));

  // The same password again: a new sealing, stored, devices emptied again.
  trust_one_device();
  ASSERT_TRUE(set_permanent_password("s3cret"));
  auto [s2, t2] = permanent_password_storage_and_salt();
  // The digest is the same, as password and salt are, but sealing draws a new nonce and the text
  // changes.
  EXPECT_NE(s2, s);
  EXPECT_EQ(t2, t);
  EXPECT_EQ(stores.take(), 1);
  EXPECT_TRUE(config2_trusted_devices().empty());

  // The empty password clears the storage once; again changes nothing.
  ASSERT_TRUE(set_permanent_password(""));
  EXPECT_EQ(permanent_password_storage_and_salt().first, "");
  EXPECT_EQ(stores.take(), 1);
  trust_one_device();
  ASSERT_TRUE(set_permanent_password(""));
  EXPECT_EQ(stores.take(), 0);
  // Clearing a password that is already empty isn't a change, so unlike the repeated "s3cret"
  // above it leaves the devices alone.
  EXPECT_EQ(config2_trusted_devices().size(), 1u);
  EXPECT_FALSE(permanent_password_is_set());
}

TEST_F(PermanentPassword, ChangeCanBeDisabled) {
  builtin_settings_map().insert("disable-change-permanent-password", "Y");
  set_storage("", "");
  StoreCounter stores(settings_file_path(""));
  EXPECT_TRUE(permanent_password_change_disabled());
  // The refusal is reported through the return value, and neither the record nor the file changes.
  EXPECT_FALSE(set_permanent_password("x"));
  EXPECT_EQ(permanent_password_storage_and_salt(), (std::pair<std::string, std::string>("", "")));
  EXPECT_EQ(stores.take(), 0);
}

TEST_F(PermanentPassword, ChangeSwitchNeedsCapitalY) {
  builtin_settings_map().insert("disable-change-permanent-password", "y");
  // The comparison is exact: "y" leaves changes allowed.
  EXPECT_FALSE(permanent_password_change_disabled());
  EXPECT_TRUE(set_permanent_password("x"));
}

TEST_F(PermanentPassword, PresetWithoutSalt) {
  preset_string_settings_map().insert("password", "preset-pw");
  set_storage("", "");
  EXPECT_TRUE(preset_password_valid());
  // The storage is empty here, so the preset password alone makes the password count as set.
  EXPECT_TRUE(permanent_password_is_set());
  EXPECT_TRUE(permanent_password_is_preset());
  StoreCounter stores(settings_file_path(""));
  EXPECT_TRUE(set_permanent_password("preset-pw"));
  // Choosing the preset password while nothing is stored succeeds without writing it down, since
  // the preset already applies.
  EXPECT_EQ(stores.take(), 0);
  EXPECT_EQ(permanent_password_storage_and_salt().first, "");
  // With a stored password the preset one is hashed like any other.
  set_storage("other", "machine-salt");
  stores.take();
  EXPECT_TRUE(set_permanent_password("preset-pw"));
  auto [s, t] = permanent_password_storage_and_salt();
  // An existing salt is reused; a new one is made only where there is none.
  EXPECT_EQ(t, "machine-salt");
  EXPECT_EQ(parse_hashed_password_storage(s), sha256_password_salt("preset-pw", "machine-salt"));
  EXPECT_FALSE(permanent_password_is_preset());
}

TEST_F(PermanentPassword, PresetWithSalt) {
  // With a salt, the preset text is "00" and the Base64 of the bare digest. It isn't sealed,
  // although the prefix is the same as that of sealed texts.
  auto digest = sha256_password_salt("pw", "Q");
  preset_string_settings_map().insert("password", "00" + base64_encode_original(digest));
  preset_string_settings_map().insert("salt", "Q");
  set_storage("", "");
  EXPECT_TRUE(preset_password_valid());
  StoreCounter stores(settings_file_path(""));
  // The typed "pw" is hashed with the preset's salt "Q" and matches the preset digest, so nothing
  // needs storing.
  EXPECT_TRUE(set_permanent_password("pw"));
  EXPECT_EQ(stores.take(), 0);
  EXPECT_EQ(permanent_password_storage_and_salt().first, "");
  // Another password is stored.
  EXPECT_TRUE(set_permanent_password("pw2"));
  EXPECT_EQ(stores.take(), 1);
  EXPECT_FALSE(permanent_password_storage_and_salt().first.empty());
}

TEST_F(PermanentPassword, PresetValidity) {
  // Without a salt any non-empty text is valid as a plain password. With one, the text must be
  // "00" and the Base64 of exactly 32 bytes, so 31 bytes or a plain word fail.
  struct Case {
    std::string password, salt;
    bool valid;
  } cases[] = {
      {"", "", false},
      {"", "Q", false},
      {"plain", "", true},
      {"00" + base64_encode_original(std::vector<uint8_t>(32, 1)), "Q", true},
      {"00" + base64_encode_original(std::vector<uint8_t>(31, 1)), "Q", false},
      {"plain", "Q", false},
      {"0", "Q", false},
  };
  for (const auto& c : cases) {
    preset_string_settings_map().insert("password", c.password);
    preset_string_settings_map().insert("salt", c.salt);
    EXPECT_EQ(preset_password_valid(), c.valid) << c.password << " / " << c.salt;
  }
}

TEST_F(PermanentPassword, ClassificationOfStoredForms) {
  std::string hashed = *hashed_password_storage("pw", "salt");
  std::string sealed = encrypt_stored_text("legacy", kSealedFieldMaxChars);
  // 48 bytes are enough for a box, but these open under no key here, as with a value from another
  // machine.
  std::string foreign = "00" + base64_encode_original(std::vector<uint8_t>(48, 0x5a));
  std::string short_digest = wrap_v1("00" + base64_encode_original(std::vector<uint8_t>(31, 7)));
  // A hash without a salt is unusable but logs nothing, while texts that look sealed and can't be
  // read log a message. "01plainpassword" has a hash's prefix but no valid Base64 after it, so it
  // counts as plain.
  struct Case {
    std::string storage;
    size_t salt_length;
    bool usable;
    std::string message;
  } cases[] = {
      {"", 4, false, ""},
      {hashed, 4, true, ""},
      {hashed, 0, false, ""},
      {short_digest, 4, false, "Permanent password storage looks current but cannot be decoded as a hash"},
      {"01plainpassword", 0, true, ""},
      {"01", 0, true, ""},
      {"x", 0, true, ""},
      {"0", 0, true, ""},
      {sealed, 0, true, ""},
      {"plain", 0, true, ""},
      {foreign, 4, false, "Permanent password storage looks encrypted but cannot be decrypted"},
  };
  for (const auto& c : cases) {
    vyx_test::LogCapture cap;
    EXPECT_EQ(classify_permanent_password_storage(c.storage, c.salt_length), c.usable) << c.storage;
    std::vector<std::string> messages;
    for (const auto& line : cap.lines())
      if (line.target == "vyx_common::config::permanent_password") messages.push_back(line.message);
    // Comparing whole lists also catches a second or an unexpected message from this target, while
    // lines from other targets are left out.
    EXPECT_EQ(messages, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message})
        << c.storage;
  }
  // The validation texts of the same forms.
  Config c;
  c.password = hashed;
  // Classification rejects this form silently, but validation names the reason.
  EXPECT_EQ(validation_error(c), "Permanent password hash storage requires a non-empty salt");
  c.salt = "s";
  // Validation asks only that a salt is present. This one isn't the "salt" used for hashing, and
  // that goes unnoticed here.
  EXPECT_TRUE(validate_permanent_password_storage(c));
  c.password = short_digest;
  EXPECT_EQ(validation_error(c), "Invalid permanent password encrypted hash storage");
  c.password = "01plainpassword";
  EXPECT_TRUE(validate_permanent_password_storage(c));
  c.password = "x";
  EXPECT_TRUE(validate_permanent_password_storage(c));
}

TEST_F(PermanentPassword, SaltRules) {
  set_storage("", "");
  StoreCounter stores(settings_file_path(""));
  // No password: the salt is set freely; the same salt stores nothing.
  config_set_salt("abc");
  EXPECT_EQ(config_salt(), "abc");
  EXPECT_EQ(stores.take(), 1);
  config_set_salt("abc");
  EXPECT_EQ(stores.take(), 0);

  // A hashed password holds its salt.
  ASSERT_TRUE(set_permanent_password("pw"));
  stores.take();
  {
    vyx_test::LogCapture cap;
    config_set_salt("other");
    // The digest was made with the old salt, so another one would make the right password fail.
    // The refusal is only logged; the setter reports nothing back.
    EXPECT_EQ(cap.count("Refusing to set salt because permanent password is hashed"), 1u);
    EXPECT_EQ(config_salt(), "abc");
    EXPECT_EQ(stores.take(), 0);
  }
  // A "01" text that does not open, and a foreign sealed text, count as hashed.
  for (std::string s : {std::string("01plainpassword"), "00" + base64_encode_original(std::vector<uint8_t>(48, 1))}) {
    // This check is wider than classification: "01plainpassword" is usable as a plain password,
    // yet it still locks the salt.
    set_storage(s, "abc");
    vyx_test::LogCapture cap;
    config_set_salt("other");
    EXPECT_EQ(cap.count("Refusing to set salt because permanent password is hashed"), 1u) << s;
  }
  // A single character never counts as hashed.
  set_storage("0", "abc");
  config_set_salt("other");
  // One character is too short to hold a two-character prefix, so "0" is plain and the salt may
  // change.
  EXPECT_EQ(config_salt(), "other");

  // Hashed with an empty salt: a fresh salt is made, with the warning, and stored.
  set_storage(*hashed_password_storage("pw", "gone"), "");
  // Drops the store that set_storage may have caused, so that the count below belongs to
  // config_salt alone.
  stores.take();
  vyx_test::LogCapture cap;
  std::string salt = config_salt();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(cap.count("Salt is empty but permanent password is hashed and salt is empty"), 1u);
  // Reading the salt can therefore write the file: the getter fills in an empty salt and stores it
  // before returning.
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(load_config().salt, salt);
}

TEST_F(PermanentPassword, SingleCharacterStorageIsUsable) {
  set_storage("7", "");
  // The text is too short for any prefix, so it is a plain password and counts as set even without
  // a salt.
  EXPECT_TRUE(permanent_password_is_set());
  EXPECT_FALSE(permanent_password_is_preset());
}
