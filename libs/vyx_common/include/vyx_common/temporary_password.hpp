// The one-time password: in memory only, made anew in every process.
#pragma once

#include <string>

namespace vyx_common {

// A new password: length by "temporary-password-length" ("10", "8", else 6),
// digits only when "allow-numeric-one-time-password" is "Y".
std::string generate_temporary_password();
// Replaces the current password by a new one.
void refresh_temporary_password();
// The current password (made on first use).
std::string temporary_password();

// The connection window may be hidden only when passwords alone approve
// connections and the permanent one is the method in use.
bool allow_hide_connection_window();

}  // namespace vyx_common
