// One escaping rule for texts shown in error messages, log lines and debug
// forms, so a path or name from outside can never break a line or forge one.
#pragma once

#include <string>
#include <string_view>

namespace vyx_common {

// `text` with '"' and '\\' backslash-escaped, "\n", "\r", "\t" and "\0" as
// those escapes, and every other control byte (and 0x7F) as "\u{hex}" in
// lower case without leading zeros. Other bytes, UTF-8 included, stay as they
// are. No quotes are added.
std::string escape_text(std::string_view text);

// `text` escaped as above, between double quotes: the form in which error
// messages, log lines and debug forms show a text from outside.
std::string quote_text(std::string_view text);

}  // namespace vyx_common
