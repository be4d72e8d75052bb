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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    skip_ws();
    if (p_ != end_) {
      const std::uint8_t k = kKindOfByte[static_cast<unsigned char>(*p_)];
      if (k != kNotAValue) return static_cast<Kind>(k);
    }
    return std::unexpected(peek_error());
  }
  Status read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  // The unescaped string; the view lives until the next string is read.
  Result<std::string_view> read_string();

  // Arrays: begin_array() consumes "[", then next_element(first) before
  // every element returns true while one follows and false once "]" was
  // consumed. `first` starts true.
  Status begin_array();
  Result<bool> next_element(bool& first);
  // Objects: next_key reads the key and its colon; nullopt once "}" was
  // consumed.
  Status begin_object();
  Result<std::optional<std::string_view>> next_key(bool& first);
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
  Error peek_error() const;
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
