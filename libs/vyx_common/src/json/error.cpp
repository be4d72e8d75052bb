/*
 * Builds the wording of decoding errors from two halves: a description of what was found and a
 * phrase for what was expected. The describe functions produce the first half, and the text
 * functions join it to the second. Positions are not part of these strings; the cursor adds line
 * and column when it makes the Error.
 */
#include "vyx_common/json/error.hpp"

#include <charconv>
#include <cmath>

#include "vyx_common/escaped_text.hpp"

namespace vyx_common::json {

std::string invalid_type_text(std::string_view unexpected, std::string_view expecting) {
  std::string s = "invalid type: ";
  s.append(unexpected).append(", expected ").append(expecting);
  return s;
}

std::string invalid_value_text(std::string_view unexpected, std::string_view expecting) {
  std::string s = "invalid value: ";
  s.append(unexpected).append(", expected ").append(expecting);
  return s;
}

std::string invalid_length_text(std::size_t n, std::string_view expecting) {
  std::string s = "invalid length ";
  s.append(std::to_string(n)).append(", expected ").append(expecting);
  return s;
}

std::string missing_field_text(std::string_view field) {
  std::string s = "missing field `";
  s.append(field).push_back('`');
  return s;
}

std::string duplicate_field_text(std::string_view field) {
  std::string s = "duplicate field `";
  s.append(field).push_back('`');
  return s;
}

// The wording follows the number of names: none says there are no variants, one is given alone,
// two are joined by "or", and three or more become a list such as "one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  std::string s = "unknown variant `";
  s.append(name).append("`, ");
  if (names.empty()) {
    s.append("there are no variants");
    return s;
  }
  s.append("expected ");
  if (names.size() == 1) {
    s.append("`").append(names[0]).append("`");
  } else if (names.size() == 2) {
    s.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    s.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) s.append(", ");
      s.append("`").append(names[i]).append("`");
    }
  }
  return s;
}

std::string elements_in_sequence_text(std::size_t n) {
  return std::to_string(n) + " elements in sequence";
}

std::string describe_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

// Writes the shortest fixed-notation digits that read back as the same double. The result shows a
// decimal point even for whole values, so 1 becomes 1.0 and cannot be mistaken for an integer.
std::string describe_float(double v) {
  std::string s = "floating point `";
  if (std::isfinite(v)) {
    // Fixed notation needs up to 309 digits for the largest doubles and somewhat over 320
    // characters for the smallest, so 400 leaves room and r.ec needs no check.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
    s.append(digits);
    if (digits.find('.') == std::string_view::npos) s.append(".0");
  } else if (std::isnan(v)) {
    s.append("NaN");
  } else {
    // NaN was handled above, so the sign alone separates the two infinities.
    s.append(v < 0 ? "-inf" : "inf");
  }
  s.push_back('`');
  return s;
}

std::string describe_string(std::string_view text) { return "string " + quote_text(text); }

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

}  // namespace vyx_common::json
