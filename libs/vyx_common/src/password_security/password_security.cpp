/*
 * Seals short texts under a key taken from the machine and opens them again. Text passes through
 * encrypt_stored_text, machine_key_crypt and Base64, and decrypt_stored_text walks the same path
 * back; text that cannot be opened is returned as it came, with flags telling why. A hashed
 * password has two layers: an outer "01" text that is sealed, and inside it "00" plus the Base64
 * of a 32-byte digest. Intermediate secrets are wiped once used.
 */
#include "vyx_common/password_security.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vyx_common/config.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/utf8.hpp"

namespace vyx_common {
namespace {

constexpr std::string_view kTarget = "vyx_common::password_security";
constexpr uint8_t kVersion = 0x01;
constexpr size_t kNonce = crypto_secretbox_NONCEBYTES;  // 24
constexpr size_t kMac = crypto_secretbox_MACBYTES;      // 16
// Smallest older sealed value: the box of an empty value.
constexpr size_t kSealedMinBytes = kMac;

// A 32-byte key built from key material, wiped when it goes away.
class MachineKey {
 public:
  explicit MachineKey(std::span<const uint8_t> material) {
    // Short material is padded with zeros and long material is cut, so a 36-byte identifier
    // contributes its first 32 bytes. Changing this rule would make existing sealed values
    // unreadable.
    size_t n = std::min(material.size(), key_.size());
    if (n > 0) std::memcpy(key_.data(), material.data(), n);
  }
  ~MachineKey() { sodium_memzero(key_.data(), key_.size()); }
  // Copies are forbidden so that the destructor wipes the one place the key lives in.
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  const uint8_t* data() const { return key_.data(); }

 private:
  std::array<uint8_t, crypto_secretbox_KEYBYTES> key_{};
};

std::optional<std::vector<uint8_t>> open_with(const MachineKey& key, std::span<const uint8_t> in) {
  // Current form: version byte, nonce, box.
  if (in.size() >= 1 + kNonce + kMac && in[0] == kVersion) {
    auto box = in.subspan(1 + kNonce);
    std::vector<uint8_t> out(box.size() - kMac);
    // A failure here does not end the search: an older box can begin with the byte 0x01 by chance,
    // so the input is tried in that form too.
    if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), in.data() + 1, key.data()) == 0) return out;
  }
  // Older form: the box alone, made with the all-zero nonce.
  if (in.size() >= kMac) {
    std::array<uint8_t, kNonce> zero{};
    std::vector<uint8_t> out(in.size() - kMac);
    if (crypto_secretbox_open_easy(out.data(), in.data(), in.size(), zero.data(), key.data()) == 0) return out;
  }
  return std::nullopt;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Counts code points of UTF-8 text by skipping continuation bytes: a two-byte "é" counts once.
size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// "00" followed by Base64 of at least 16 bytes: sealed, here or elsewhere.
bool looks_sealed(std::string_view text) {
  // The length test keeps ordinary text that happens to start with "00" from passing as sealed:
  // "00AAAA" decodes to 3 bytes, below the 16 needed, so it is plain.
  if (text.size() < 3 || !text.starts_with("00")) return false;
  auto decoded = base64_decode_original(text.substr(2));
  return decoded && decoded->size() >= kSealedMinBytes;
}

}  // namespace

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A result of 1 means the library was already initialised, so only a negative one is fatal.
    if (sodium_init() < 0) std::abort();
  });
}

std::string base64_encode_original(std::span<const uint8_t> bytes) {
  const size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode_original(std::string_view text) {
  // Four characters give at most three bytes, and the extra 3 cover a partial last group and keep
  // the buffer non-empty. The 44 characters of a digest get 36 bytes of room and use 32.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // With no characters to ignore and no end pointer, a stray character such as a newline makes the
  // whole decode fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<std::vector<uint8_t>> machine_key_crypt(std::span<const uint8_t> bytes, bool seal) {
  ensure_sodium();
  std::vector<uint8_t> material = machine_key_material();
  std::optional<std::vector<uint8_t>> result;
  {
    // This scope ends before the second attempt below, so the first key is already wiped by then.
    MachineKey key(material);
    if (seal) {
      // Version byte, nonce, tag, then ciphertext as long as the input: 5 bytes in give 46 out.
      std::vector<uint8_t> out(1 + kNonce + kMac + bytes.size());
      out[0] = kVersion;
      // A fresh nonce makes two seals of the same text differ, so sealed values cannot be compared
      // to find out whether their contents match.
      randombytes_buf(out.data() + 1, kNonce);
      crypto_secretbox_easy(out.data() + 1 + kNonce, bytes.data(), bytes.size(), out.data() + 1, key.data());
      result = std::move(out);
    } else {
      result = open_with(key, bytes);
    }
  }
  if (!seal && !result) {
    // Values sealed while the identifier was unreadable used the public key.
    if (auto retry = cached_or_stored_key_pair(); retry && retry->public_key != material) {
      MachineKey key(retry->public_key);
      result = open_with(key, bytes);
    }
  }
  wipe_secret(material);
  return result;
}

// Gives an empty text both for empty input and for input over max_chars. Text that already looks
// sealed is returned unchanged, so a value is not wrapped twice.
std::string encrypt_stored_text(std::string_view text, size_t max_chars) {
  if (text.empty()) return {};
  if (looks_sealed(text)) {
    LOG_ERROR(kTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (count_chars(text) > max_chars) return {};
  auto sealed = machine_key_crypt(bytes_of(text), true);
  if (!sealed) return std::string(text);
  return "00" + base64_encode_original(*sealed);
}

OpenedText decrypt_stored_text(std::string_view text) {
  if (text.size() > 2 && text.starts_with("00")) {
    if (auto decoded = base64_decode_original(text.substr(2))) {
      if (auto plain = machine_key_crypt(*decoded, false)) {
        OpenedText r{utf8_lossy(*plain), true, false};
        wipe_secret(*plain);
        return r;
      }
    }
  }
  // Plain "abc" comes back unopened and marked for sealing. A value sealed under another key is
  // neither opened nor marked, so it is not taken for plain text.
  return OpenedText{std::string(text), false, !text.empty() && !looks_sealed(text)};
}

// Keeps the stored text when it opens to the same value, since sealing again would alter it each
// time. A stored value that is still plain does not count as opened and gets sealed even when
// equal.
std::string encrypt_field_unless_unchanged(std::string_view new_plain, std::string_view stored) {
  OpenedText old = decrypt_stored_text(stored);
  bool same = old.opened && old.text == new_plain;
  wipe_secret(old.text);
  if (same) return std::string(stored);
  return encrypt_stored_text(new_plain, kSealedFieldMaxChars);
}

std::array<uint8_t, 32> sha256_password_salt(std::string_view password, std::string_view salt) {
  ensure_sodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // Password first, then salt: the order is part of the format, and swapping it would invalidate
  // existing digests.
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  sodium_memzero(&st, sizeof st);
  return digest;
}

OpenedPasswordStorage decrypt_password_storage_v1(std::string_view text) {
  if (text.size() > 2 && text.starts_with("01")) {
    if (auto decoded = base64_decode_original(text.substr(2))) {
      if (auto plain = machine_key_crypt(*decoded, false)) {
        OpenedPasswordStorage r{utf8_lossy(*plain), true};
        wipe_secret(*plain);
        return r;
      }
    }
  }
  return OpenedPasswordStorage{std::string(text), false};
}

std::optional<std::array<uint8_t, 32>> parse_hashed_password_storage(std::string_view text) {
  auto inner = decrypt_password_storage_v1(text);
  if (!inner.opened) return std::nullopt;
  std::optional<std::array<uint8_t, 32>> digest;
  if (inner.text.size() >= 2 && inner.text.starts_with("00")) {
    // Only a digest of exactly 32 bytes is accepted; an outer layer that opens onto something else
    // gives nullopt.
    if (auto bytes = base64_decode_original(std::string_view(inner.text).substr(2)); bytes && bytes->size() == 32) {
      digest.emplace();
      std::memcpy(digest->data(), bytes->data(), 32);
    }
  }
  wipe_secret(inner.text);
  return digest;
}

}  // namespace vyx_common
