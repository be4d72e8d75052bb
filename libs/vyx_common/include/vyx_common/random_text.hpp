// Random texts for salts and one-time passwords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vyx_common {

// The digits 2 to 9 and the lower-case letters without l and o: nothing a
// reader can mistake for another character.
inline constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr size_t kSaltLength = 32;

// `length` characters, each the alphabet character (a UTF-8 text, one code
// point per character) at one 64-bit draw of libsodium's generator modulo the
// alphabet size. An empty alphabet gives the empty text.
std::string random_text(size_t length, std::string_view alphabet);

}  // namespace vyx_common
