/*
 * Turns text into an escaped form for display, on one line and with control characters made
 * visible, with or without surrounding quotes.
 */
#include "vyx_common/escaped_text.hpp"

namespace vyx_common {

std::string escape_text(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          // Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole.
          out += ch;
        }
    }
  }
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = escape_text(text);
  out.insert(out.begin(), '"');
  out += '"';
  return out;
}

}  // namespace vyx_common
