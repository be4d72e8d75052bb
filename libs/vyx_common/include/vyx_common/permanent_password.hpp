// The permanent password: kept only as a salted SHA-256 digest, sealed with
// the machine key ("01" + Base64 of the sealed "00" + Base64(digest)).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vyx_common {

// The hashed storage text of a password with a salt (118 characters); none
// when it cannot be built.
std::optional<std::string> hashed_password_storage(std::string_view password, std::string_view salt);

// Whether a stored password text S, with a salt of the given length, is
// usable. Logs why a current-looking or sealed-looking text is not.
bool classify_permanent_password_storage(std::string_view storage, size_t salt_length);

// (storage text, salt) of the process-wide Config.
std::pair<std::string, std::string> permanent_password_storage_and_salt();
// A usable stored password, or with none stored a valid preset one.
bool permanent_password_is_set();
// No stored password and a valid preset one.
bool permanent_password_is_preset();

// The preset "password" and "salt" of the custom client configuration.
std::pair<std::string, std::string> preset_password_and_salt();
bool preset_password_valid();

// The built-in switch "disable-change-permanent-password" is "Y".
bool permanent_password_change_disabled();

// The salt, made and stored first when empty.
std::string config_salt();
// Sets and stores the salt; refused while a hashed password relies on the
// current one.
void config_set_salt(std::string salt);

// Stores the password in its hashed form (the empty text clears it) and
// empties the trusted devices. False when refused.
bool set_permanent_password(std::string_view password);

}  // namespace vyx_common
