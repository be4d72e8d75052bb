/*
 * Holds the process-wide temporary password and builds new ones from the configured length and
 * alphabet. The password is created on first use and stays until refresh_temporary_password
 * replaces it, so changed options take effect at the next refresh.
 */
#include "vyx_common/temporary_password.hpp"

#include "vyx_common/config2.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/process_global.hpp"
#include "vyx_common/random_text.hpp"

#include <mutex>
#include <shared_mutex>

namespace vyx_common {
namespace {

using TemporaryPasswordSlot = Guarded<std::string, std::shared_mutex>;

TemporaryPasswordSlot& temporary_password_slot() {
  static NoDestructor<TemporaryPasswordSlot> slot{generate_temporary_password()};
  return *slot;
}

}  // namespace

std::string generate_temporary_password() {
  std::string length = config2_option("temporary-password-length");
  // Any other value, including an unset option, gives 6 characters.
  size_t n = length == "10" ? 10 : length == "8" ? 8 : 6;
  bool numeric = config2_option("allow-numeric-one-time-password") == "Y";
  return random_text(n, numeric ? std::string_view("0123456789") : kSaltAlphabet);
}

void refresh_temporary_password() {
  std::string fresh = generate_temporary_password();
  // The swap leaves the old password in fresh, so the wipe below clears the replaced one;
  // generating beforehand keeps the lock short.
  temporary_password_slot().with([&](std::string& password) { password.swap(fresh); });
  wipe_secret(fresh);
}

std::string temporary_password() {
  return temporary_password_slot().snapshot();
}

bool allow_hide_connection_window() {
  return config2_option("approve-mode") == "password" &&
         config2_option("verification-method") == "use-permanent-password" &&
         config2_option("allow-hide-cm") == "Y";
}

}  // namespace vyx_common
