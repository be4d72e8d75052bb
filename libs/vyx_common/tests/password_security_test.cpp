/*
 * Checks how texts are sealed under a key tied to the machine, opened again, and told apart from
 * plain ones. Most tests run a value through encrypt_stored_text and decrypt_stored_text, or
 * through machine_key_crypt one level below, with the box layouts rebuilt by hand in two helpers
 * so that the format itself is pinned. Platform hooks replace the machine identifier, the account
 * name and the sleep, so retries can be counted without waiting. Because the identifier is cached
 * and the failure lines are capped for the process, the order of calls within a retry test
 * matters.
 */
#include "vyx_common/password_security.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "records_fixture.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_common/utf8.hpp"
#include "vyx_test/log_capture.hpp"

using namespace vyx_common;
using vyx_test::kMachineId;
using vyx_test::RecordsTest;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A box made with a key of our own: "sealed on another machine".
std::string foreign_sealed(std::string_view value) {
  // libsodium must be initialised before its random and box functions are used.
  ensure_sodium();
  std::array<uint8_t, 32> key{};
  key.fill(0x42);
  // The layout is a version byte, a 24-byte nonce and the 16-byte tag with the ciphertext, so the
  // overhead is 41 bytes: "elsewhere", 9 bytes long, gives 50.
  std::vector<uint8_t> out(1 + 24 + 16 + value.size());
  out[0] = 1;
  randombytes_buf(out.data() + 1, 24);
  // The box starts at offset 25, after the version byte and the nonce. The nonce is stored in the
  // clear because opening needs it.
  crypto_secretbox_easy(out.data() + 25, reinterpret_cast<const uint8_t*>(value.data()), value.size(), out.data() + 1,
                        key.data());
  return "00" + base64_encode_original(out);
}

// Older form: the box alone with the zero nonce, under the given material.
std::vector<uint8_t> legacy_box(std::span<const uint8_t> value, std::string_view material) {
  std::array<uint8_t, 32> key{};
  // The key is zero-padded when the material is shorter than 32 bytes and cut when it is longer.
  std::memcpy(key.data(), material.data(), std::min<size_t>(32, material.size()));
  std::array<uint8_t, 24> nonce{};
  // Only the tag is added here, so a 6-byte value gives 22 bytes, with no version byte or nonce in
  // front.
  std::vector<uint8_t> out(16 + value.size());
  crypto_secretbox_easy(out.data(), value.data(), value.size(), nonce.data(), key.data());
  return out;
}

}  // namespace

TEST(Base64, StrictStandardVariant) {
  EXPECT_EQ(base64_encode_original(bytes("")), "");
  EXPECT_EQ(base64_encode_original(bytes("f")), "Zg==");
  // 0xfb 0xff splits into the six-bit groups 62, 63 and 60, which are "+", "/" and "8". That
  // covers both characters in which the standard alphabet differs from the URL one.
  EXPECT_EQ(base64_encode_original(bytes("\xfb\xff")), "+/8=");
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"", true},        {"Zg==", true},  {"Zm9v", true},    {"+/8=", true},   {"Zg", false},
      {"Zg=", false},    {"Zh==", false},  // unused low bits not zero
      {"Zm9v\n", false}, {" Zm9v", false}, {"-_8=", false},  {"Zg==Zg==", false}, {"abc", false},
  };
  // Strictness matters to the callers: a text that fails to decode here is taken for a plain
  // value, not a sealed one.
  for (const auto& c : cases) EXPECT_EQ(base64_decode_original(c.text).has_value(), c.ok) << c.text;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  auto lossy = [](std::string_view s) { return utf8_lossy(bytes(s)); };
  EXPECT_EQ(lossy("abc\xc3\xa9"), "abc\xc3\xa9");
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one:
  // "\xffb" would be a single escape.
  EXPECT_EQ(lossy("a\xff"
                  "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy("\xe2\x82"
                  "x"),
            "\xEF\xBF\xBD"
            "x");                                                     // truncated sequence: one U+FFFD
  // After 0xed only 0x80 to 0x9f may follow, so 0xa0 ends the sequence at once. Each of the three
  // bytes is then invalid alone and gives its own U+FFFD.
  EXPECT_EQ(lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST_F(RecordsTest, SealedTextLengthsAndRoundTrip) {
  // For "123456" the raw form is 41 + 6 = 47 bytes, Base64 makes that 64 characters, and the "00"
  // prefix brings it to 66. For 32 characters it is 73 bytes, 100 characters and 102 in all.
  for (auto [value, len] : {std::pair<std::string, size_t>{"123456", 66}, {std::string(32, 'x'), 102}}) {
    std::string sealed = encrypt_stored_text(value, kSealedFieldMaxChars);
    EXPECT_EQ(sealed.size(), len);
    EXPECT_TRUE(sealed.starts_with("00"));
    auto raw = base64_decode_original(std::string_view(sealed).substr(2));
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)[0], 0x01);
    auto opened = decrypt_stored_text(sealed);
    EXPECT_TRUE(opened.opened);
    EXPECT_FALSE(opened.should_seal);
    EXPECT_EQ(opened.text, value);
  }
  std::string a = encrypt_stored_text("secret", 128), b = encrypt_stored_text("secret", 128);
  // Each sealing draws a new nonce, so sealed texts can't be compared to find out whether the
  // values are equal.
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt_stored_text(b).text, "secret");
}

TEST_F(RecordsTest, EmptyAndLimits) {
  // An empty value stays empty instead of becoming a box around nothing, and on the way back it is
  // reported as neither opened nor in need of sealing.
  EXPECT_EQ(encrypt_stored_text("", 128), "");
  auto empty = decrypt_stored_text("");
  EXPECT_FALSE(empty.opened);
  EXPECT_FALSE(empty.should_seal);

  std::string e_acute;
  for (int i = 0; i < 128; ++i) e_acute += "\xc3\xa9";  // 128 characters, 256 bytes
  // The limit counts characters, not bytes: these 256 bytes pass a limit of 128.
  std::string sealed = encrypt_stored_text(e_acute, 128);
  EXPECT_EQ(decrypt_stored_text(sealed).text, e_acute);
  vyx_test::LogCapture cap;
  // A value over the limit gives the same empty result as an empty value and logs nothing, so a
  // caller can't tell the two apart from the result.
  EXPECT_EQ(encrypt_stored_text(std::string(129, 'a'), 128), "");
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(RecordsTest, PlainAndSealedLookingTexts) {
  vyx_test::LogCapture cap;
  std::string sealed = encrypt_stored_text("pin", 128);
  // A text that is already sealed comes back unchanged, with one log line, so a second call
  // doesn't wrap it twice.
  EXPECT_EQ(encrypt_stored_text(sealed, 128), sealed);
  EXPECT_EQ(cap.count("Duplicate encryption!"), 1u);

  // Base64 of 15 bytes is no sealed value: it is plain and gets sealed.
  std::string short15 = "00" + base64_encode_original(std::vector<uint8_t>(15, 7));
  // The tag alone takes 16 bytes, so 15 decoded bytes can't hold a box of either form, even though
  // the prefix and the Base64 are right.
  auto o = decrypt_stored_text(short15);
  EXPECT_FALSE(o.opened);
  EXPECT_TRUE(o.should_seal);
  std::string resealed = encrypt_stored_text(short15, 128);
  EXPECT_NE(resealed, short15);
  EXPECT_EQ(decrypt_stored_text(resealed).text, short15);

  // "00abc" has the prefix but no valid Base64, "00" has nothing after the prefix, and the other
  // two lack the prefix.
  for (std::string_view plain : {"00abc", "00", "1234", "01abcd"}) {
    auto p = decrypt_stored_text(plain);
    EXPECT_FALSE(p.opened) << plain;
    EXPECT_TRUE(p.should_seal) << plain;
    EXPECT_EQ(p.text, plain);
  }

  std::string foreign = foreign_sealed("elsewhere");
  auto f = decrypt_stored_text(foreign);
  EXPECT_FALSE(f.opened);
  // The text decodes and is long enough, but no key here opens it. With should_seal false a caller
  // leaves it as it is, where sealing it would bury it under a second layer.
  EXPECT_FALSE(f.should_seal);
  EXPECT_EQ(f.text, foreign);
}

TEST_F(RecordsTest, OlderZeroNonceBoxOpens) {
  auto plain = legacy_box(bytes("legacy"), kMachineId);
  EXPECT_EQ(decrypt_stored_text("00" + base64_encode_original(plain)).text, "legacy");

  // A legacy box that happens to start with the version byte and is long
  // enough to be read as the current form first.
  std::vector<uint8_t> value(30);
  std::vector<uint8_t> box;
  // The first byte of a box belongs to its tag and is 0x01 about once in 256 tries, so 100000
  // tries practically can't run out. Key and nonce are fixed, so only a new value changes the box.
  for (int tries = 0; tries < 100000; ++tries) {
    randombytes_buf(value.data(), value.size());
    box = legacy_box(value, kMachineId);
    if (box[0] == 0x01) break;
  }
  ASSERT_EQ(box[0], 0x01);
  // 41 bytes is the shortest current form (1 + 24 + 16). This box has 46, so the length doesn't
  // rule that reading out, and only the failed tag check leads on to the older form.
  ASSERT_GT(box.size(), 40u);
  auto opened = machine_key_crypt(box, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, value);

  // Opened bytes that are not UTF-8.
  auto bad = legacy_box(bytes("a\xff"), kMachineId);
  EXPECT_EQ(decrypt_stored_text("00" + base64_encode_original(bad)).text, "a\xEF\xBF\xBD");
}

TEST_F(RecordsTest, FieldKeepsSealedTextWhenUnchanged) {
  std::string stored = encrypt_stored_text("hunter2", 128);
  // Equality with the old text proves that nothing was sealed again, since a new sealing would
  // carry another nonce.
  EXPECT_EQ(encrypt_field_unless_unchanged("hunter2", stored), stored);
  std::string changed = encrypt_field_unless_unchanged("hunter3", stored);
  EXPECT_NE(changed, stored);
  EXPECT_EQ(decrypt_stored_text(changed).text, "hunter3");
  // A plain stored value is sealed afresh even when equal.
  std::string from_plain = encrypt_field_unless_unchanged("hunter2", "hunter2");
  EXPECT_TRUE(decrypt_stored_text(from_plain).opened);
  // An empty new value clears the field, whatever was stored.
  EXPECT_EQ(encrypt_field_unless_unchanged("", stored), "");
}

TEST_F(RecordsTest, UidRetriesAsRootThenFallbackKey) {
  // A key pair in the file, so the fallback generates nothing.
  ensure_sodium();
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  auto list = [](auto& a) {
    std::string s;
    for (auto b : a) s += (s.empty() ? "" : ",") + std::to_string(b);
    return "[" + s + "]";
  };
  write_file("", "key_pair = [" + list(sk) + ", " + list(pk) + "]\n");
  std::atomic<int> sleeps{0};
  auto& h = platform::hooks();
  // The explicit length keeps the two trailing NUL bytes in the name. The 16 attempts below show
  // that it still counts as root.
  h.user_name = [] { return std::optional<std::string>(std::string("root\0\0", 6)); };
  h.machine_id = [] { return std::expected<std::string, std::string>(std::unexpected("unreadable")); };
  h.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 50);
    ++sleeps;
  };
  vyx_test::LogCapture cap;
  std::string sealed = encrypt_stored_text("fallback", 128);
  // Each failed attempt is followed by a sleep, the last one included, so 16 attempts give 16
  // sleeps and the retry numbers 0 to 15.
  EXPECT_EQ(sleeps.load(), 16);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(cap.count("Failed to get machine uid in macOS retry #" + std::to_string(i) + ": unreadable"), 1u);
  EXPECT_EQ(cap.count_prefix("Failed to get machine uid in macOS retry #"), 16u);
  // After the numbered retry lines the failure is logged once more without a number, and then the
  // key pair takes over.
  EXPECT_EQ(cap.count("Failed to get machine uid: unreadable"), 1u);
  // The key is the key pair's public key.
  KeyPair pair = config_key_pair();
  EXPECT_EQ(pair.public_key, std::vector<uint8_t>(pk.begin(), pk.end()));
  EXPECT_EQ(machine_key_material(), pair.public_key);
  EXPECT_EQ(decrypt_stored_text(sealed).text, "fallback");
  EXPECT_EQ(sleeps.load(), 16);  // the retry step ran once

  // At most 30 failure lines per process.
  for (int i = 0; i < 40; ++i) machine_key_material();
  // The lines logged by the earlier calls count towards the 30 as well, so these 40 calls add
  // fewer than 30.
  EXPECT_EQ(cap.count("Failed to get machine uid: unreadable"), 30u);

  // Once the identifier is readable, older values open through the retry key.
  h.machine_id = [] { return std::expected<std::string, std::string>(std::string(vyx_test::kMachineId)); };
  EXPECT_EQ(machine_key_material(), bytes(kMachineId));
  // The value was sealed under the public key, while the current key is now the machine
  // identifier. Opening must therefore try the key pair too, or values sealed while the identifier
  // was unreadable would be lost.
  EXPECT_EQ(decrypt_stored_text(sealed).text, "fallback");
}

TEST_F(RecordsTest, UidRetriesEightTimesForOtherUsers) {
  std::atomic<int> sleeps{0};
  auto& h = platform::hooks();
  h.user_name = [] { return std::optional<std::string>("alice"); };
  int reads = 0;
  h.machine_id = [&]() -> std::expected<std::string, std::string> {
    // Reads 1 to 3 fail and read 4 succeeds, which gives three sleeps and the retry numbers 0 to
    // 2.
    if (++reads < 4) return std::unexpected("not yet");
    return std::string(kMachineId);
  };
  h.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  vyx_test::LogCapture cap;
  EXPECT_EQ(machine_key_material(), bytes(kMachineId));
  EXPECT_EQ(sleeps.load(), 3);
  EXPECT_EQ(cap.count_prefix("Failed to get machine uid in macOS retry #"), 3u);
  EXPECT_EQ(cap.count("Failed to get machine uid in macOS retry #2: not yet"), 1u);
  machine_key_material();
  EXPECT_EQ(reads, 4);  // cached
}

TEST_F(RecordsTest, UidRetriesEightTimesWhenUnknownUser) {
  int sleeps = 0;
  auto& h = platform::hooks();
  h.user_name = [] { return std::optional<std::string>(); };
  h.machine_id = [] { return std::expected<std::string, std::string>(std::unexpected("no")); };
  h.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  machine_uid_with_retries();
  // An unknown account gets the shorter count of 8, like an ordinary user, not root's 16.
  EXPECT_EQ(sleeps, 8);
}

// A process whose real user is not root but whose effective user is (as a
// set-uid start): the account name, and with it the retry count, follow the
// effective user; the user-database home stays the real user's.
TEST(MachineUid, RetryCountFollowsTheEffectiveUser) {
  const uid_t nobody = 65534;
  const passwd* pw = ::getpwuid(nobody);
  ASSERT_NE(pw, nullptr);
  // Copied at once, because getpwuid returns storage that a later lookup may overwrite.
  const std::string nobody_home = pw->pw_dir;
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  // The changed user ids and hooks stay in the child, so the tests that run later in this process
  // don't see them.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Real user nobody, effective and saved user root. A failure leaves through _exit, so the
    // child never returns into the test runner.
    if (::setresuid(nobody, 0, 0) != 0) ::_exit(101);
    auto& h = platform::hooks();
    if (h.user_name() != std::optional<std::string>("root")) ::_exit(102);
    if (h.user_db_home() != std::optional<std::string>(nobody_home)) ::_exit(103);
    int sleeps = 0;
    h.machine_id = [] { return std::expected<std::string, std::string>(std::unexpected("unreadable")); };
    h.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    machine_uid_with_retries();
    ::_exit(sleeps);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child passes its sleep count as the exit status. 8 and 16 fit in its eight bits and can't
  // be mistaken for the codes 101 to 103.
  EXPECT_EQ(WEXITSTATUS(status), 16) << "101: setresuid, 102: account name, 103: home, else the attempts";
}

TEST_F(RecordsTest, PermanentPasswordStorageForms) {
  // Hashed form: "01" + Base64(seal("00" + Base64(sha256(pw + salt)))).
  auto digest = sha256_password_salt("pw", "salt");
  std::string inner = "00" + base64_encode_original(digest);
  // 32 digest bytes become 44 Base64 characters, plus the prefix 46. Sealing adds 41 bytes for 87,
  // and Base64 with the outer "01" gives 118.
  ASSERT_EQ(inner.size(), 46u);
  auto sealed = machine_key_crypt(bytes(inner), true);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 87u);
  std::string hashed = "01" + base64_encode_original(*sealed);
  EXPECT_EQ(hashed.size(), 118u);

  auto parsed = parse_hashed_password_storage(hashed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, digest);
  EXPECT_FALSE(parse_hashed_password_storage("01plain"));
  // Its prefix is "00", so it isn't read as a hash although it opens.
  EXPECT_FALSE(parse_hashed_password_storage(encrypt_stored_text("x", 128)));

  Config c;
  c.password = hashed;
  auto r = validate_permanent_password_storage(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permanent password hash storage requires a non-empty salt");
  c.salt = "salt";
  // A valid hash is left as it stands, while a legacy sealed password further down is replaced in
  // the record by its plain text.
  EXPECT_TRUE(validate_permanent_password_storage(c));
  EXPECT_EQ(c.password, hashed);

  // "01" that opens to something other than a 32-byte digest.
  auto wrong = machine_key_crypt(bytes("00" + base64_encode_original(std::vector<uint8_t>(31))), true);
  c.password = "01" + base64_encode_original(*wrong);
  r = validate_permanent_password_storage(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid permanent password encrypted hash storage");

  // Legacy sealed password opens and replaces the storage text.
  c.password = encrypt_stored_text("legacy-pw", 128);
  EXPECT_TRUE(validate_permanent_password_storage(c));
  EXPECT_EQ(c.password, "legacy-pw");

  // A sealed text from another machine.
  c.password = foreign_sealed("x");
  r = validate_permanent_password_storage(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid permanent password encrypted hash storage");

  // None of these is taken for a sealed or hashed form: "01234567" has the prefix, but the six
  // characters after it aren't valid Base64. Plain texts need no salt.
  for (std::string_view plain : {"", "0", "01234567", "00abc", "plain"}) {
    c.password = std::string(plain);
    c.salt.clear();
    EXPECT_TRUE(validate_permanent_password_storage(c)) << plain;
    EXPECT_EQ(c.password, plain);
  }
}
