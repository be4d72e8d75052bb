/*
 * Checks, writes and repairs UTF-8. Validation and repair share one loop: skip_ascii jumps over
 * plain text, then utf8_step judges the sequence found there and tells how far to move on.
 */
#include "vyx_common/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vyx_common {

namespace {

// The first byte at or after p that is not ASCII, or end.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time while that many remain, so the load never passes end; the loop below
  // finishes the tail.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int high = _mm_movemask_epi8(v);  // the top bit of each byte
    // The lowest set bit belongs to the first non-ASCII byte: a mask of 0b1000 gives p + 3.
    if (high) return p + __builtin_ctz(static_cast<unsigned>(high));
    p += 16;
  }
#endif
  while (p < end && *p < 0x80) ++p;
  return p;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  for (;;) {
    p = skip_ascii(p, end);
    if (p == end) return true;
    const Utf8Step step = utf8_step(p, end);
    if (!step.valid) return false;
    p += step.length;
  }
}

// The lead byte's top bits tell the length, and each following byte carries six bits. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  const auto* run = p;  // start of the well-formed bytes not yet copied
  for (;;) {
    p = skip_ascii(p, end);
    if (p == end) break;
    const Utf8Step step = utf8_step(p, end);
    if (!step.valid) {
      // The good bytes since the last fault are copied in one piece, then the step.length faulty
      // bytes are replaced by a single replacement character.
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      out += kReplacementCharacter;
      run = p + step.length;
    }
    p += step.length;
  }
  // Copies the good bytes after the last fault, or the whole input if there was none.
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vyx_common
