// UTF-8 in one place: the well-formed check, the step over one sequence,
// decoding and encoding one code point, and the replacement of ill-formed
// input by U+FFFD.
//
// Well-formed means RFC 3629: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. NUL and other control characters are
// well-formed; rules about them belong to the callers (JSON strings, say).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vyx_common {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// One step over the sequence that starts at p (p < end). A well-formed
// sequence gives its length and valid; an ill-formed one gives the length of
// its maximal subpart (at least 1), the bytes one U+FFFD replaces.
struct Utf8Step {
  std::uint8_t length;
  bool valid;
};

inline Utf8Step utf8_step(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return {1, true};
  std::uint8_t need;
  // The range of the second byte; later ones are always 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  const std::size_t avail = static_cast<std::size_t>(end - p);
  std::uint8_t i = 1;
  for (; i < need; ++i) {
    if (i >= avail) break;
    const unsigned char b = p[i];
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return {i, i == need};
}

inline Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return utf8_step(p + i, p + s.size());
}

// The code point of the well-formed sequence of `length` bytes at p.
inline char32_t utf8_decode(const unsigned char* p, std::size_t length) {
  auto b = [p](std::size_t k) { return static_cast<char32_t>(p[k]); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// True when all of `s` is well-formed. Runs of ASCII go sixteen bytes at a
// time where SSE2 is there.
bool valid_utf8(std::string_view s);

// The shortest form of `c`, by the bit pattern alone: a surrogate comes out
// as its three bytes and a value above U+10FFFF as a (not well-formed) four
// byte form, so a writer that checks its text replaces those.
void append_utf8(std::string& out, char32_t c);

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace vyx_common
