/*
 * Builds a text of a given number of characters, not bytes, drawing each from an alphabet with
 * libsodium's random bytes; the alphabet is split into UTF-8 characters first, so a multi-byte one
 * is drawn whole.
 */
#include "vyx_common/random_text.hpp"

#include "vyx_common/password_security.hpp"

#include <sodium.h>

#include <cstdint>
#include <vector>

namespace vyx_common {
namespace {

// Splits a UTF-8 text into its code points, each kept as its own bytes.
std::vector<std::string_view> characters_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    // 0xC3 gives 2 and 0xE2 gives 3; a byte that leads no sequence counts as 1, so the scan moves
    // on.
    size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + n > text.size()) n = text.size() - i;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string random_text(size_t length, std::string_view alphabet) {
  ensure_sodium();
  auto chars = characters_of(alphabet);
  std::string out;
  // An empty alphabet would make the modulo below divide by zero.
  if (chars.empty()) return out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint64_t draw = 0;
    randombytes_buf(&draw, sizeof draw);
    out.append(chars[draw % chars.size()]);
  }
  return out;
}

}  // namespace vyx_common
