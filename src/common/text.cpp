/*
 * Trims, compares and formats short texts. Trimming walks whole UTF-8 sequences inward from both
 * ends and returns a view into the caller's bytes, so that storage must outlive the result.
 */
#include "common/text.hpp"

#include <cstdint>

#include "vyx_common/utf8.hpp"

namespace corvane::common {

namespace {

// Length of the well-formed sequence at text[i], or 0.
size_t valid_sequence_length(std::string_view text, size_t i) {
  // Zero lets the trimming loops stop at a malformed sequence instead of decoding it.
  const vyx_common::Utf8Step step = vyx_common::utf8_step(text, i);
  return step.valid ? step.length : 0;
}

uint32_t decode_at(std::string_view text, size_t i, size_t n) {
  return vyx_common::utf8_decode(reinterpret_cast<const unsigned char*>(text.data()) + i, n);
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t n = valid_sequence_length(text, start);
    if (n == 0 || !is_unicode_space(decode_at(text, start, n))) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    // The sequence must reach exactly to the current end; a stray or cut-off byte there stops the
    // trimming.
    size_t n = valid_sequence_length(text, k);
    if (n != end - k || !is_unicode_space(decode_at(text, k, n))) break;
    end = k;
  }
  return text.substr(start, end - start);
}

// Only A to Z are folded; bytes outside ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  // A negative duration is shown as 0ns.
  uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
  struct Unit {
    uint64_t size;
    int digits;
    const char* symbol;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  // Zero is smaller than every unit size, so the loop finds nothing and this default stands.
  const Unit* unit = &kUnits[3];
  for (const auto& u : kUnits) {
    if (ns >= u.size) {
      unit = &u;
      break;
    }
  }
  std::string out = std::to_string(ns / unit->size);
  if (uint64_t frac = ns % unit->size; frac != 0) {
    std::string digits = std::to_string(frac);
    // Leading zeros lost by to_string are put back: 1050000 ns leaves 50000, padded to "050000",
    // then cut to "05", giving 1.05ms.
    digits.insert(0, static_cast<size_t>(unit->digits) - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + unit->symbol;
}

}  // namespace corvane::common
