/*
 * Keeps the permanent password as a salted hash sealed with the machine key, and decides whether a
 * stored or a preset password is in force. set_permanent_password builds the hash and commits it
 * together with its salt under the configuration's write lock. The queries copy both values in one
 * read and classify the copy afterwards. An empty stored password means that the preset applies,
 * if it is valid. A stored hash depends on its salt, so the salt is guarded against later change.
 */
#include "vyx_common/permanent_password.hpp"

#include "vyx_common/config.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/option_maps.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/random_text.hpp"
#include "vyx_common/trusted_devices.hpp"

#include <sodium.h>

#include <mutex>
#include <shared_mutex>

namespace vyx_common {
namespace {

constexpr std::string_view kConfigTarget = "vyx_common::config";
constexpr std::string_view kPasswordTarget = "vyx_common::config::permanent_password";

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The digest of a "00" + Base64 text of exactly 32 bytes.
std::optional<std::vector<uint8_t>> digest_text_bytes(std::string_view text) {
  if (text.size() < 2 || !text.starts_with("00")) return std::nullopt;
  auto bytes = base64_decode_original(text.substr(2));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

// Without a salt the preset is the password itself; with one it is "00" plus the Base64 of the
// SHA-256 of password and salt.
bool preset_matches(std::string_view password, std::string_view preset, std::string_view preset_salt) {
  if (preset_salt.empty()) {
    // Constant time in the content; only the length can show.
    return password.size() == preset.size() && sodium_memcmp(password.data(), preset.data(), preset.size()) == 0;
  }
  auto want = digest_text_bytes(preset);
  if (!want) return false;
  auto got = sha256_password_salt(password, preset_salt);
  bool same = sodium_memcmp(got.data(), want->data(), got.size()) == 0;
  sodium_memzero(got.data(), got.size());
  return same;
}

// Whether the salt is bound to the stored password: it is, or may be, hashed.
bool storage_counts_as_hashed(std::string_view s) {
  if (s.size() <= 1) return false;
  // The "01" prefix is enough even if the value cannot be opened here: it may be a hash sealed
  // under another key, and changing the salt would ruin it.
  if (s.starts_with("01") || parse_hashed_password_storage(s)) return true;
  OpenedText opened = decrypt_stored_text(s);
  // Neither opened nor plain means sealed elsewhere, so its content is unknown and it is treated
  // as a hash.
  bool foreign_sealed = !opened.opened && !opened.should_seal;
  wipe_secret(opened.text);
  return foreign_sealed;
}

// config_set_salt under the caller's write lock.
void set_salt_locked(GlobalRecord<Config>& g, std::string salt) {
  Config& c = g.value;
  if (salt == c.salt) return;
  // Replacing the salt under a hash would leave the right password unable to match. An empty salt
  // has nothing to lose, so filling it is allowed with a warning.
  if (storage_counts_as_hashed(c.password)) {
    if (!c.salt.empty()) {
      LOG_ERROR(kConfigTarget, "Refusing to set salt because permanent password is hashed");
      return;
    }
    LOG_WARN(kConfigTarget, "Salt is empty but permanent password is hashed and salt is empty");
  }
  Config next = c;
  next.salt = std::move(salt);
  commit_global_config(g, std::move(next));
}

}  // namespace

std::optional<std::string> hashed_password_storage(std::string_view password, std::string_view salt) {
  auto digest = sha256_password_salt(password, salt);
  // The inner text is 46 characters: the prefix and 44 of Base64 for 32 bytes.
  std::string inner = "00" + base64_encode_original(digest);
  sodium_memzero(digest.data(), digest.size());
  std::optional<std::string> storage;
  if (inner.size() <= kSealedFieldMaxChars) {
    if (auto sealed = machine_key_crypt(bytes_of(inner), true)) storage = "01" + base64_encode_original(*sealed);
  }
  wipe_secret(inner);
  return storage;
}

bool classify_permanent_password_storage(std::string_view s, size_t salt_length) {
  if (s.empty()) return false;
  // A hash cannot be checked without its salt, so it counts as set only when there is one.
  if (parse_hashed_password_storage(s)) return salt_length > 0;
  if (s.size() >= 2 && s.starts_with("01")) {
    OpenedPasswordStorage inner = decrypt_password_storage_v1(s);
    bool opened = inner.opened;
    wipe_secret(inner.text);
    // An outer layer that opens onto something other than a digest is damaged storage, not a
    // password. One that does not open goes on to the plain-text rules below.
    if (opened) {
      LOG_ERROR(kPasswordTarget, "Permanent password storage looks current but cannot be decoded as a hash");
      return false;
    }
  }
  OpenedText opened = decrypt_stored_text(s);
  wipe_secret(opened.text);
  // Plain text and values that open count as set, and so does "01abc", which is taken as plain.
  // What remains is a sealed "00" value that this machine's key cannot open.
  if (s.size() == 1 || opened.opened || opened.should_seal || !s.starts_with("00")) return true;
  LOG_ERROR(kPasswordTarget, "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

// Both fields are copied in a single read, so a hash is not paired with a salt from a different
// update.
std::pair<std::string, std::string> permanent_password_storage_and_salt() {
  return read_global_config([](const Config& c) { return std::pair(c.password.value(), c.salt); });
}

bool permanent_password_is_set() {
  auto [s, t] = permanent_password_storage_and_salt();
  bool set = s.empty() ? preset_password_valid() : classify_permanent_password_storage(s, t.size());
  wipe_secret(s);
  return set;
}

bool permanent_password_is_preset() {
  auto [s, t] = permanent_password_storage_and_salt();
  bool empty = s.empty();
  wipe_secret(s);
  return empty && preset_password_valid();
}

std::pair<std::string, std::string> preset_password_and_salt() {
  std::pair<std::string, std::string> out;
  preset_string_settings_map().read([&](const OptionValues& m) {
    if (auto it = m.find("password"); it != m.end()) out.first = it->second;
    if (auto it = m.find("salt"); it != m.end()) out.second = it->second;
  });
  return out;
}

bool preset_password_valid() {
  auto [p, q] = preset_password_and_salt();
  // With a salt present the preset must be a well-formed digest text; otherwise no password could
  // match it.
  bool valid = !p.empty() && (q.empty() || digest_text_bytes(p));
  wipe_secret(p);
  return valid;
}

bool permanent_password_change_disabled() {
  return builtin_settings_map().get("disable-change-permanent-password") == "Y";
}

std::string config_salt() {
  std::string salt = read_global_config([](const Config& c) { return c.salt; });
  if (!salt.empty()) return salt;
  config_set_salt(random_text(kSaltLength, kSaltAlphabet));
  // The salt in force, also when another thread set one meanwhile.
  return read_global_config([](const Config& c) { return c.salt; });
}

void config_set_salt(std::string salt) {
  auto& g = global_config();
  std::unique_lock lk(g.lock);
  set_salt_locked(g, std::move(salt));
}

bool set_permanent_password(std::string_view password) {
  if (permanent_password_change_disabled()) return false;
  auto [preset, preset_salt] = preset_password_and_salt();
  bool is_preset = !password.empty() && !preset.empty() && preset_matches(password, preset, preset_salt);
  wipe_secret(preset);
  // Choosing the preset while nothing is stored succeeds without writing, so the password keeps
  // following the preset.
  if (is_preset && read_global_config([](const Config& c) { return c.password.empty(); })) return true;

  auto& g = global_config();
  std::unique_lock lk(g.lock);
  // Built on a copy: a refused or failed change leaves the record, its salt
  // included, as it was.
  Config next = g.value;
  std::string storage;
  if (!password.empty()) {
    // An existing salt is reused. A new one is set only on the copy, so it reaches the record
    // together with the hash made from it.
    if (next.salt.empty()) next.salt = random_text(kSaltLength, kSaltAlphabet);
    auto hashed = hashed_password_storage(password, next.salt);
    if (!hashed) {
      LOG_ERROR(kConfigTarget, "Failed to compute permanent password storage; refusing update");
      return false;
    }
    storage = std::move(*hashed);
  }
  // Each seal has a fresh nonce, so in practice this matches only when an already empty password
  // is cleared. Setting the same password again is a full change that also clears the trusted
  // devices.
  if (storage == next.password) return true;
  next.password = std::move(storage);
  // A failed commit returns before the trusted devices are touched, so they stay valid along with
  // the old password.
  if (!commit_global_config(g, std::move(next))) return false;
  // A new password revokes every device trusted under the old one.
  set_trusted_devices({});
  return true;
}

}  // namespace vyx_common
