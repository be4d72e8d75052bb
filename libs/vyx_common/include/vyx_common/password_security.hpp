// Sealing of secret settings values with a key derived from the machine.
// A sealed text is "00" + Base64(0x01 | 24-byte nonce | secret box).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_common/secret.hpp"

namespace vyx_common {

// Character limits of sealed values (Unicode scalar values, not bytes).
inline constexpr size_t kSealedFieldMaxChars = 128;
inline constexpr size_t kSealedTrustedDevicesMaxChars = 0x100000;
// The longest text sealing gives for a value within kSealedFieldMaxChars:
// "00" + Base64 of the version byte, the 24-byte nonce, the 16-byte MAC and
// at most four UTF-8 bytes per character.
inline constexpr size_t kSealedFieldMaxBytes = 2 + 4 * ((1 + 24 + 16 + 4 * kSealedFieldMaxChars + 2) / 3);

// Calls sodium_init once per process; safe from any thread.
void ensure_sodium();

// Base64, standard alphabet with padding; the decoder is strict.
std::string base64_encode_original(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base64_decode_original(std::string_view text);

// Seals (seal true) or opens bytes with the machine key; none when the bytes
// do not open.
std::optional<std::vector<uint8_t>> machine_key_crypt(std::span<const uint8_t> bytes, bool seal);

// The key material: the machine identifier, else the key pair's public key.
std::vector<uint8_t> machine_key_material();
// The one-time read of the machine identifier with retries.
void machine_uid_with_retries();

// The sealed text of a value; the empty text for the empty value or one
// longer than max_chars; the value unchanged when it already looks sealed.
std::string encrypt_stored_text(std::string_view text, size_t max_chars);

struct OpenedText {
  std::string text;
  bool opened = false;
  // Not opened, and a plain value that should be written back sealed.
  bool should_seal = false;
};
OpenedText decrypt_stored_text(std::string_view text);

// The text to store for a sealed field: the stored text when it opens to the
// new plain value, else a fresh sealing (limit 128 characters).
std::string encrypt_field_unless_unchanged(std::string_view new_plain, std::string_view stored);

// SHA-256 of the password's bytes followed by the salt's bytes.
std::array<uint8_t, 32> sha256_password_salt(std::string_view password, std::string_view salt);

struct OpenedPasswordStorage {
  std::string text;
  bool opened = false;
};
// Opens the "01" form of the permanent-password storage.
OpenedPasswordStorage decrypt_password_storage_v1(std::string_view text);
// The digest held by a hashed ("01") storage text.
std::optional<std::array<uint8_t, 32>> parse_hashed_password_storage(std::string_view text);

}  // namespace vyx_common
