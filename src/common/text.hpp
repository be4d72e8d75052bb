// Small text helpers for bytes that come from the system (file contents,
// paths, process names) and must be shown or compared as UTF-8 text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::common {

// Strips Unicode white space at both ends (the text must be valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// A duration in the largest of s, ms, µs and ns in which it is at least 1,
// the fraction without trailing zeros: 1.25s, 830.5ms, 1µs, 999ns.
std::string elapsed_text(std::chrono::nanoseconds elapsed);
}  // namespace corvane::common
