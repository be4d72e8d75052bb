#include "vyx_common/temporary_password.hpp"

#include "vyx_common/config2.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/random_text.hpp"

#include <mutex>
#include <shared_mutex>

namespace vyx_common {
namespace {

struct TemporaryPasswordSlot {
  std::shared_mutex lock;
  std::string password;
};

TemporaryPasswordSlot& temporary_password_slot() {
  static auto* slot = [] {
    auto* s = new TemporaryPasswordSlot();
    s->password = generate_temporary_password();
    return s;
  }();
  return *slot;
}

}  // namespace

std::string generate_temporary_password() {
  std::string length = config2_option("temporary-password-length");
  size_t n = length == "10" ? 10 : length == "8" ? 8 : 6;
  bool numeric = config2_option("allow-numeric-one-time-password") == "Y";
  return random_text(n, numeric ? std::string_view("0123456789") : kSaltAlphabet);
}

void refresh_temporary_password() {
  std::string fresh = generate_temporary_password();
  auto& slot = temporary_password_slot();
  {
    std::unique_lock lk(slot.lock);
    slot.password.swap(fresh);
  }
  wipe_secret(fresh);
}

std::string temporary_password() {
  auto& slot = temporary_password_slot();
  std::shared_lock lk(slot.lock);
  return slot.password;
}

bool allow_hide_connection_window() {
  return config2_option("approve-mode") == "password" &&
         config2_option("verification-method") == "use-permanent-password" &&
         config2_option("allow-hide-cm") == "Y";
}

}  // namespace vyx_common
