// Pull reader over the text of one frame, and the buffered value.
//
// `TextReader` reads straight from the frame's text without copying it:
// strings without escapes come back as views into the text, others are
// unescaped into one scratch buffer that the next string read reuses.
// `Value` is a buffered value: a span of the text that was fully validated
// when it was captured, so re-reading it (with `BufferReader`) cannot fail
// on syntax. It keeps members in text order with repeats and the three
// number kinds, and costs no allocation. Both readers derive from `TextCursor`,
// which holds every primitive; the few rules where buffered reading differs
// live in the enum and tuple helpers (codec.hpp, enum.hpp).
//
// Depth: one counter per frame counts every open "[" and "{" (skipped,
// captured and re-read values included); opening level 128 fails with
// "recursion limit exceeded". Nothing here recurses, so hostile nesting
// cannot exhaust the stack.
#pragma once

#include "vyx_common/json/error.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vyx_common::json {

// The peers' JSON reader fails at this level of nesting, so frames are
// judged by the same limit (127 levels read).
inline constexpr int kMaxDepth = 128;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

inline bool is_ws_byte(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The kind a value starting with each byte has; kNotAValue for the others.
inline constexpr std::uint8_t kNotAValue = 0xFF;
inline constexpr auto kKindOfByte = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kNotAValue);
  t['n'] = static_cast<std::uint8_t>(Kind::Null);
  t['t'] = t['f'] = static_cast<std::uint8_t>(Kind::Bool);
  t['"'] = static_cast<std::uint8_t>(Kind::String);
  t['['] = static_cast<std::uint8_t>(Kind::Array);
  t['{'] = static_cast<std::uint8_t>(Kind::Object);
  t['-'] = static_cast<std::uint8_t>(Kind::Number);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(Kind::Number);
  return t;
}();

namespace detail {
// The first byte at or after p that ends a plain run of a string: a quote,
// a backslash, a control character or a byte of a multi-byte sequence.
inline const char* scan_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so "< 0x20" takes them too.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    const int mask = _mm_movemask_epi8(stop);
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}
}  // namespace detail

// Number kinds by lexical form: digits only that fit u64 are unsigned; "-"
// and digits that fit i64 are signed; anything else (fraction, exponent,
// "-0", integers beyond 64 bits) is floating point.
struct Number {
  enum class Type : std::uint8_t { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A buffered value: a validated span of a frame's text.
struct Value {
  const char* frame = nullptr;  // start of the whole frame (for positions)
  std::string_view text;        // exactly the value
  int depth = 0;                // containers open around the value
};

class TextCursor {
 public:
  bool buffered() const { return buffered_; }

  // Kind of the next value after whitespace; consumes nothing else.
  Result<Kind> peek() {
    // Whitespace is no value either, so compact text takes one lookup.
    if (p_ != end_) {
      const std::uint8_t k = kKindOfByte[static_cast<unsigned char>(*p_)];
      if (k != kNotAValue) return static_cast<Kind>(k);
    }
    return peek_general();
  }
  // The compact forms (no whitespace before the value, a string without
  // escapes or multi-byte characters) are read inline; everything else, and
  // every error, goes through the general readers.
  Status read_null() {
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return {};
    }
    return read_null_general();
  }
  Result<bool> read_bool() {
    if (end_ - p_ >= 5) {
      if (std::memcmp(p_, "true", 4) == 0) {
        p_ += 4;
        return true;
      }
      if (std::memcmp(p_, "false", 5) == 0) {
        p_ += 5;
        return false;
      }
    }
    return read_bool_general();
  }
  Result<Number> read_number();
  // The unescaped string; the view lives until the next string is read.
  Result<std::string_view> read_string() {
    if (p_ != end_ && *p_ == '"') {
      const char* start = p_ + 1;
      const char* q = detail::scan_plain(start, end_);
      if (q != end_ && *q == '"') {
        p_ = q + 1;
        return std::string_view(start, static_cast<std::size_t>(q - start));
      }
    }
    return read_string_general();
  }

  // Arrays: begin_array() consumes "[", then next_element(first) before
  // every element returns true while one follows and false once "]" was
  // consumed. `first` starts true.
  Status begin_array() {
    if (p_ != end_ && *p_ == '[' && depth_ + 1 < kMaxDepth) {
      ++depth_;
      ++p_;
      return {};
    }
    return begin_array_general();
  }
  Result<bool> next_element(bool& first);
  // Objects: next_key reads the key and its colon; nullopt once "}" was
  // consumed.
  Status begin_object() {
    if (p_ != end_ && *p_ == '{' && depth_ + 1 < kMaxDepth) {
      ++depth_;
      ++p_;
      return {};
    }
    return begin_object_general();
  }
  Result<std::optional<std::string_view>> next_key(bool& first) {
    // The compact form: "}", or [","] plain key, quote and colon straight
    // after.
    const char* q = p_;
    if (q != end_ && *q == '}') {
      p_ = q + 1;
      --depth_;
      return std::optional<std::string_view>();
    }
    if (!first) {
      if (q == end_ || *q != ',') return next_key_general(first);
      ++q;
    }
    if (q != end_ && *q == '"') {
      const char* start = q + 1;
      const char* e = detail::scan_plain(start, end_);
      if (end_ - e >= 2 && e[0] == '"' && e[1] == ':') {
        first = false;
        p_ = e + 2;
        return std::optional<std::string_view>(std::string_view(start, static_cast<std::size_t>(e - start)));
      }
    }
    return next_key_general(first);
  }
  // After the last element a fixed-size array may hold: "]" must follow
  // ("trailing comma" / "trailing characters" otherwise).
  Status end_array();
  // "}" must follow ("expected value" otherwise): the end of a tag object.
  Status close_object();

  // Fast path for byte arrays: a plain integer 0 to 255 followed by ",",
  // "]" or whitespace is consumed into `out`; anything else leaves the
  // position unchanged and returns false (the general path then reads it).
  bool fast_u8(std::uint8_t& out);
  // Inside a byte array (after "[" with first true, or after an element):
  // appends the run of plain compact elements "n,n,n" that follows and
  // stops before anything else, keeping `first` in step.
  void fast_u8_run(std::vector<std::uint8_t>& out, bool& first);

  // Skips one value, fully validated.
  Status skip_value();
  // Skips one value and keeps it as a buffered value.
  Result<Value> capture();
  // At "[" or "{" of validated text (buffered reading): the number of
  // elements or members, without moving.
  std::size_t count_ahead();

  // Errors at the current position.
  Error error(std::string message) const;
  // "invalid type: <the next value>, expected <expecting>"; the next value
  // is consumed to describe it, and a syntax error in it wins.
  Error invalid_type(std::string_view expecting);
  Error invalid_value(std::string_view unexpected, std::string_view expecting) const;
  Error invalid_length(std::size_t n, std::string_view expecting) const;

  // Description of the next value ("integer `5`", "map", ...).
  Result<std::string> describe_next();

 protected:
  TextCursor(const char* frame, const char* begin, const char* end, int depth, bool buffered)
      : frame_(frame), p_(begin), end_(end), depth_(depth), buffered_(buffered) {}

  // Compact text has no whitespace between tokens: one test, no call.
  void skip_ws() {
    if (p_ != end_ && is_ws_byte(*p_)) skip_ws_run();
  }
  void skip_ws_run();
  Result<Kind> peek_general();
  Error peek_error() const;
  Status begin_array_general();
  Status begin_object_general();
  Status read_null_general();
  Result<bool> read_bool_general();
  Result<std::string_view> read_string_general();
  Result<std::optional<std::string_view>> next_key_general(bool& first);
  Status scan_string(std::string* out);
  Status scan_number(Number* out, bool check_range);
  Status scan_ident(std::string_view rest);
  Status skip_impl(bool check_numbers);
  Status open_container();
  Error syntax(const char* message) const { return error(message); }

  const char* frame_;
  const char* p_;
  const char* end_;
  int depth_;
  bool buffered_;
  std::string scratch_;
};

class TextReader : public TextCursor {
 public:
  static constexpr bool kBuffered = false;
  explicit TextReader(std::string_view text)
      : TextCursor(text.data(), text.data(), text.data() + text.size(), 0, false) {}
  // Only whitespace may follow the top-level value ("trailing characters").
  Status finish();
};

class BufferReader : public TextCursor {
 public:
  static constexpr bool kBuffered = true;
  explicit BufferReader(const Value& v)
      : TextCursor(v.frame ? v.frame : v.text.data(), v.text.data(), v.text.data() + v.text.size(), v.depth, true) {}
};

}  // namespace vyx_common::json
