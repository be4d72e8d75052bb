// Errors of JSON reading: one message text in the fixed forms every reader
// of the system uses, plus the line and column where it was detected. The
// position is kept apart from the message so that callers compare messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vyx_common::json {

struct Error {
  std::string message;
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based byte column
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Message texts. <unexpected> parts come from the describe_* helpers.
std::string invalid_type_text(std::string_view unexpected, std::string_view expecting);
std::string invalid_value_text(std::string_view unexpected, std::string_view expecting);
std::string invalid_length_text(std::size_t n, std::string_view expecting);
std::string missing_field_text(std::string_view field);
std::string duplicate_field_text(std::string_view field);
// "unknown variant `x`, expected one of `A`, `B`, `C`" (one name: "expected
// `A`"; two: "expected `A` or `B`").
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);
// "N elements in sequence", the expecting text of surplus elements.
std::string elements_in_sequence_text(std::size_t n);

// Descriptions of an offending value.
std::string describe_unsigned(std::uint64_t v);  // integer `v`
std::string describe_signed(std::int64_t v);     // integer `v`
std::string describe_float(double v);            // floating point `1.5`
std::string describe_string(std::string_view s); // string "s"
inline constexpr std::string_view kDescribeNull = "unit value";
inline constexpr std::string_view kDescribeSeq = "sequence";
inline constexpr std::string_view kDescribeMap = "map";
std::string describe_bool(bool b);               // boolean `true`

}  // namespace vyx_common::json
