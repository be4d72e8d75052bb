/*
 * Pulls JSON values out of a text by moving p_ towards end_, without building a tree. Callers peek
 * at the kind, read a scalar, or open a container and loop on next_element or next_key, which also
 * consume the closing bracket. Opening raises depth_ and closing lowers it, so the two must stay
 * paired. Strings come back as views into the text where possible, otherwise into scratch_, which
 * the next escaped string overwrites. Skipping, capturing and counting walk the same grammar
 * without keeping the values.
 */
#include "vyx_common/json/reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "vyx_common/utf8.hpp"

namespace vyx_common::json {
namespace {

inline bool is_ws(char c) { return is_ws_byte(c); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using detail::scan_plain;

}  // namespace

Error TextCursor::error(std::string message) const {
  Error e{std::move(message), 1, 1};
  const char* line_start = frame_;
  for (const char* q = frame_; q < p_; ++q) {
    if (*q == '\n') {
      ++e.line;
      line_start = q + 1;
    }
  }
  e.column = static_cast<std::size_t>(p_ - line_start) + 1;
  return e;
}

// Whitespace runs (pretty-printed text) sixteen bytes at a time.
void TextCursor::skip_ws_run() {
#if defined(__SSE2__)
  // A load happens with at least sixteen bytes left, so it stays inside the text.
  while (end_ - p_ >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
    const __m128i ws =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (other) {
      // The lowest set bit is the first byte that is not whitespace: three leading spaces give a
      // count of 3.
      p_ += __builtin_ctz(other);
      return;
    }
    p_ += 16;
  }
#endif
  while (p_ < end_ && is_ws(*p_)) ++p_;
}

// Consumes whitespace but not the value, so on success p_ stands on its first byte. The readers
// rely on this when they look at *p_ directly.
Result<Kind> TextCursor::peek_general() {
  skip_ws();
  if (p_ != end_) {
    const std::uint8_t k = kKindOfByte[static_cast<unsigned char>(*p_)];
    if (k != kNotAValue) return static_cast<Kind>(k);
  }
  return std::unexpected(peek_error());
}

Error TextCursor::peek_error() const {
  return p_ == end_ ? syntax("EOF while parsing a value") : syntax("expected value");
}

// Expects p_ on the first letter of the word and rest to hold the others, as in "ull" for null. It
// does not look at the byte after the word; whatever reads next will meet it.
Status TextCursor::scan_ident(std::string_view rest) {
  // The whole word at once; the byte by byte walk below finds the error.
  if (static_cast<std::size_t>(end_ - p_) > rest.size() && std::memcmp(p_ + 1, rest.data(), rest.size()) == 0) {
    p_ += rest.size() + 1;
    return {};
  }
  // Stepping byte by byte leaves p_ on the first wrong letter, or at the end if the word is cut
  // short.
  ++p_;
  for (char c : rest) {
    if (p_ == end_) return std::unexpected(syntax("EOF while parsing a value"));
    if (*p_ != c) return std::unexpected(syntax("expected ident"));
    ++p_;
  }
  return {};
}

Status TextCursor::read_null_general() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Null) return std::unexpected(syntax("expected value"));
  return scan_ident("ull");
}

Result<bool> TextCursor::read_bool_general() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Bool) return std::unexpected(syntax("expected value"));
  bool v = *p_ == 't';
  auto s = scan_ident(v ? "rue" : "alse");
  if (!s) return std::unexpected(s.error());
  return v;
}

// Validates the string at p_ (on the opening quote). With `out`, the
// unescaped text is appended to it from the first escape on; the caller
// handles the prefix.
Status TextCursor::scan_string(std::string* out) {
  ++p_;
  const char* run = p_;  // start of bytes not yet copied to out
  for (;;) {
    // Fast path over plain ASCII.
    p_ = scan_plain(p_, end_);
    if (p_ == end_) return std::unexpected(syntax("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (out) out->append(run, p_);
      ++p_;
      return {};
    }
    if (c < 0x20) {
      return std::unexpected(syntax("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      const Utf8Step step =
          utf8_step(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (!step.valid) return std::unexpected(syntax("invalid unicode code point"));
      // Multi-byte characters stay in the current run and are copied with it at the next escape or
      // closing quote.
      p_ += step.length;
      continue;
    }
    // Escape.
    if (out) out->append(run, p_);
    ++p_;
    if (p_ == end_) return std::unexpected(syntax("EOF while parsing a string"));
    char e = *p_++;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      // Steps back so the error falls on the unknown letter and not after it.
      default: --p_; return std::unexpected(syntax("invalid escape"));
    }
    if (simple) {
      if (out) out->push_back(simple);
      run = p_;
      continue;
    }
    // Reads four hex digits into v, leaving p_ on the offending byte if one is not hex.
    auto hex4 = [&](std::uint32_t& v) -> Status {
      v = 0;
      for (int i = 0; i < 4; ++i) {
        if (p_ == end_) return std::unexpected(syntax("EOF while parsing a string"));
        int h = hex_value(*p_);
        if (h < 0) return std::unexpected(syntax("invalid escape"));
        v = (v << 4) | static_cast<std::uint32_t>(h);
        ++p_;
      }
      return {};
    };
    std::uint32_t cp;
    if (auto s = hex4(cp); !s) return s;
    // A low surrogate has no meaning unless a high one came before it.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(syntax("lone leading surrogate in hex escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2) {
        if (p_ == end_) return std::unexpected(syntax("EOF while parsing a string"));
        return std::unexpected(syntax("unexpected end of hex escape"));
      }
      if (p_[0] != '\\' || p_[1] != 'u') return std::unexpected(syntax("unexpected end of hex escape"));
      p_ += 2;
      std::uint32_t lo;
      if (auto s = hex4(lo); !s) return s;
      if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(syntax("lone leading surrogate in hex escape"));
      // Joins a surrogate pair, each half carrying ten bits. For D83D and DE00 this is 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
    run = p_;
  }
}

// Tries three ways in order of cost: a plain ASCII string is one scan, one with UTF-8 is validated
// and still returned as a view, and one with escapes is scanned again to unescape it. A result in
// scratch_ lasts until the next string that has an escape, so callers must use or copy it before
// reading on.
Result<std::string_view> TextCursor::read_string_general() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::String) return std::unexpected(syntax("expected value"));
  // Plain strings are returned as views into the text.
  const char* start = p_ + 1;
  const char* q = scan_plain(start, end_);
  if (q < end_ && *q == '"') {
    p_ = q + 1;
    return std::string_view(start, static_cast<std::size_t>(q - start));
  }
  // Slow path: validate and unescape into the scratch buffer.
  const char* save = p_;
  bool has_escape = false;
  {
    // Find whether an escape occurs; a plain string with UTF-8 stays a view.
    auto s = scan_string(nullptr);
    if (!s) return std::unexpected(s.error());
    for (const char* r = start; r < p_ - 1; ++r) {
      if (*r == '\\') {
        has_escape = true;
        break;
      }
    }
  }
  if (!has_escape) return std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
  const char* after = p_;
  // Validation moved p_ past the string; the second pass has to start on the opening quote again.
  p_ = save;
  scratch_.clear();
  auto s = scan_string(&scratch_);
  if (!s) return std::unexpected(s.error());
  p_ = after;
  return std::string_view(scratch_);
}

// Checks the number grammar and, given out, converts. Integers without fraction or exponent become
// Unsigned or Signed when they fit in 64 bits; the rest become Float. With no out, just a float
// under check_range is converted, purely to find overflow.
Status TextCursor::scan_number(Number* out, bool check_range) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) return std::unexpected(syntax("EOF while parsing a value"));
  const char* int_start = p_;
  if (*p_ == '0') {
    ++p_;
    // A zero may not be followed by another digit, so 01 is refused while 0 and 0.1 pass.
    if (p_ < end_ && is_digit(*p_)) return std::unexpected(syntax("invalid number"));
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return std::unexpected(syntax("invalid number"));
  }
  const char* int_end = p_;
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return std::unexpected(syntax("EOF while parsing a value"));
    if (!is_digit(*p_)) return std::unexpected(syntax("invalid number"));
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return std::unexpected(syntax("EOF while parsing a value"));
    if (!is_digit(*p_)) return std::unexpected(syntax("invalid number"));
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (!out && !(check_range && is_float)) return {};

  if (!is_float && out) {
    std::uint64_t mag = 0;
    bool overflow = false;
    for (const char* q = int_start; q < int_end; ++q) {
      std::uint64_t d = static_cast<std::uint64_t>(*q - '0');
      // Tests before multiplying, so mag cannot wrap. An integer that is too long leaves the loop
      // and is converted as a double below: 18446744073709551616 becomes a Float.
      if (mag > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow) {
      if (!neg) {
        out->type = Number::Type::Unsigned;
        out->u = mag;
        return {};
      }
      // Negative zero is excluded because an integer would lose its sign, so -0 falls through and
      // becomes the float -0.0.
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        out->type = Number::Type::Signed;
        // The magnitude 2^63 fits no positive int64, so the minimum is returned directly instead
        // of being negated.
        out->i = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
        return {};
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(start, p_, d, std::chars_format::general);
  // from_chars gives the same code for too large and too small, and leaves d alone. Too large is
  // an error, too small becomes zero with its sign kept.
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first
    // significant digit.
    long long e10 = 0;
    bool seen = false;
    bool frac = false;
    for (const char* q = int_start; q < p_ && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        frac = true;
        continue;
      }
      if (!seen && *q != '0') seen = true;
      // Counts integer digits from the first significant one, or, in the next line, zeros after
      // the point before it. So 1e400 gives 1 + 400 and is an overflow, while 0.001e-400 gives -2
      // - 400 and is an underflow.
      if (!frac && seen) ++e10;
      if (frac && !seen) --e10;
    }
    long long ex = 0;
    for (const char* q = int_start; q < p_; ++q) {
      if (*q == 'e' || *q == 'E') {
        ++q;
        bool eneg = false;
        if (*q == '+' || *q == '-') eneg = *q++ == '-';
        for (; q < p_; ++q) {
          // The cap stops a very long exponent from overflowing ex; by then the digits themselves
          // hardly matter.
          if (ex < 100000000) ex = ex * 10 + (*q - '0');
        }
        if (eneg) ex = -ex;
        break;
      }
    }
    if (e10 + ex > 0) {
      p_ = start;
      return std::unexpected(syntax("number out of range"));
    }
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p_) {
    p_ = start;
    return std::unexpected(syntax("invalid number"));
  }
  if (out) {
    out->type = Number::Type::Float;
    out->f = d;
  }
  return {};
}

Result<Number> TextCursor::read_number() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Number) return std::unexpected(syntax("expected value"));
  Number n;
  if (auto s = scan_number(&n, true); !s) return std::unexpected(s.error());
  return n;
}

// Reads a plain integer from 0 to 255 that is followed by a comma, bracket or whitespace. On
// false, whitespace has been skipped but the number is untouched, so the general reader can take
// it from the start and give the proper error.
bool TextCursor::fast_u8(std::uint8_t& out) {
  skip_ws();
  const char* q = p_;
  unsigned v = 0;
  int n = 0;
  // A fourth digit is let in just to be refused below: without it 1234 would look like 123
  // followed by something odd.
  while (q < end_ && n < 4 && is_digit(*q)) {
    v = v * 10 + static_cast<unsigned>(*q - '0');
    ++q;
    ++n;
  }
  if (n == 0 || n > 3 || v > 255 || q == end_) return false;
  if (n > 1 && *p_ == '0') return false;
  char c = *q;
  if (c != ',' && c != ']' && !is_ws(c)) return false;
  out = static_cast<std::uint8_t>(v);
  p_ = q;
  return true;
}

// Takes consecutive bytes with no whitespace between them and appends them to out. It reports no
// errors and stops before anything unusual. p_ ends after the last element taken, on its comma or
// bracket, and first is cleared once one is taken, so next_element can carry on from there.
void TextCursor::fast_u8_run(std::vector<std::uint8_t>& out, bool& first) {
  // Gathered on the stack and appended in blocks: one allocation for a key
  // instead of one per doubling. The end is kept in a local: stores of bytes
  // may alias the members, which would otherwise be read again each time.
  std::uint8_t block[128];
  std::size_t n = 0;
  const char* const end = end_;
  const char* q = p_;  // after the last element taken
  const char* s = q;   // where the next element starts
  if (!first) {
    // After an earlier element the run can start just behind a comma; otherwise p_ is left as it
    // was.
    if (s == end || *s != ',') return;
    ++s;
  }
  // Four bytes at once: up to three digits and the byte after them, all
  // within the text; a run near the end of the text is left to the general
  // path. Under the XOR each digit becomes 0 to 9, and a byte is a digit
  // when adding 0x76 leaves its top bit clear; a carry out of a byte only
  // follows a byte that is no digit, so the lowest such byte is always found.
  while (end - s >= 4) {
    std::uint32_t x;
    std::memcpy(&x, s, 4);
    // Puts the first character in the lowest byte on either byte order, as the digit extraction
    // below expects.
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
    x ^= 0x30303030u;
    const std::uint32_t not_digit = ((x + 0x76767676u) | x) & 0x80808080u;
    if (not_digit == 0) break;  // four digits
    // The lowest flagged byte gives the digit count. For "12,7" the comma is the first non-digit,
    // at index 2, so len is 2 and v is 1 * 10 + 2 = 12.
    const unsigned len = static_cast<unsigned>(__builtin_ctz(not_digit)) / 8;
    const unsigned d0 = x & 0xFF, d1 = (x >> 8) & 0xFF, d2 = (x >> 16) & 0xFF;
    if (len == 0 || (len > 1 && d0 == 0)) break;  // no digit, or a leading zero
    const unsigned v = len == 1 ? d0 : len == 2 ? d0 * 10 + d1 : d0 * 100 + d1 * 10 + d2;
    const char after = s[len];
    if (v > 255 || (after != ',' && after != ']')) break;
    block[n++] = static_cast<std::uint8_t>(v);
    if (n == sizeof block) {
      out.insert(out.end(), block, block + n);
      n = 0;
    }
    first = false;
    // q moves just past accepted elements, while s runs one comma ahead. In "1,]" the loop stops
    // at the bracket with q still on the comma, and next_element reports the trailing comma.
    q = s + len;
    if (after == ']') break;
    s = q + 1;
  }
  out.insert(out.end(), block, block + n);
  p_ = q;
}

Status TextCursor::open_container() {
  // Checked before anything moves, so depth_ stays below kMaxDepth and skip_impl can use it as an
  // index.
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(syntax("recursion limit exceeded"));
  ++depth_;
  ++p_;
  return {};
}

Status TextCursor::begin_array_general() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Array) return std::unexpected(syntax("expected value"));
  return open_container();
}

Status TextCursor::begin_object_general() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Object) return std::unexpected(syntax("expected value"));
  return open_container();
}

// Returns true with p_ before an element, or false once the closing bracket is consumed and the
// depth lowered. After false the array is finished, so end_array must not follow. The first
// element needs no comma, which is what first tracks; the caller starts it at true and passes the
// same variable each time.
Result<bool> TextCursor::next_element(bool& first) {
  skip_ws();
  if (p_ == end_) return std::unexpected(syntax("EOF while parsing a list"));
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (*p_ != ',') return std::unexpected(syntax("expected `,` or `]`"));
  ++p_;
  skip_ws();
  if (p_ < end_ && *p_ == ']') return std::unexpected(syntax("trailing comma"));
  return true;
}

// For callers that know the array should end here. A comma is examined further just to tell a
// trailing comma from a surplus element.
Status TextCursor::end_array() {
  skip_ws();
  if (p_ == end_) return std::unexpected(syntax("EOF while parsing a list"));
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return {};
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') return std::unexpected(syntax("trailing comma"));
  }
  return std::unexpected(syntax("trailing characters"));
}

Status TextCursor::close_object() {
  skip_ws();
  if (p_ == end_) return std::unexpected(syntax("EOF while parsing an object"));
  if (*p_ != '}') return std::unexpected(syntax("expected value"));
  ++p_;
  --depth_;
  return {};
}

// Returns the next key with p_ just after its colon, ready for the value, or an empty optional
// once the closing brace is consumed. The caller must read or skip the value before asking again.
// Duplicate keys are returned as they come.
Result<std::optional<std::string_view>> TextCursor::next_key_general(bool& first) {
  skip_ws();
  if (p_ == end_) return std::unexpected(syntax("EOF while parsing an object"));
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return std::optional<std::string_view>();
  }
  if (first) {
    first = false;
  } else {
    if (*p_ != ',') return std::unexpected(syntax("expected `,` or `}`"));
    ++p_;
    skip_ws();
    if (p_ == end_) return std::unexpected(syntax("EOF while parsing a value"));
    if (*p_ == '}') return std::unexpected(syntax("trailing comma"));
  }
  if (*p_ != '"') return std::unexpected(syntax("key must be a string"));
  // Plain keys (the usual ones) as views straight away; others through the
  // string reader.
  std::string_view name;
  const char* start = p_ + 1;
  const char* q = scan_plain(start, end_);
  if (q < end_ && *q == '"') {
    name = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
  } else {
    // p_ is still on the opening quote here, so the string reader sees the whole key.
    auto key = read_string();
    if (!key) return std::unexpected(key.error());
    name = *key;
  }
  skip_ws();
  if (p_ == end_) return std::unexpected(syntax("EOF while parsing an object"));
  if (*p_ != ':') return std::unexpected(syntax("expected `:`"));
  ++p_;
  return std::optional<std::string_view>(name);
}

// Iterative: containers are tracked by the depth counter and a bit per level.
Status TextCursor::skip_impl(bool check_numbers) {
  const int base = depth_;
  bool is_object[kMaxDepth + 1];
  for (;;) {
    // A value starts here.
    skip_ws();
    if (p_ == end_) return std::unexpected(syntax("EOF while parsing a value"));
    char c = *p_;
    if (c == '{' || c == '[') {
      if (auto s = open_container(); !s) return s;
      // Stored after open_container has raised the depth, so the entry belongs to the container
      // just opened.
      is_object[depth_] = c == '{';
      skip_ws();
      if (p_ == end_) {
        return std::unexpected(syntax(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list"));
      }
      if (*p_ == (c == '{' ? '}' : ']')) {
        ++p_;
        --depth_;
      } else if (c == '{') {
        if (*p_ != '"') return std::unexpected(syntax("key must be a string"));
        if (auto s = scan_string(nullptr); !s) return s;
        skip_ws();
        if (p_ == end_) return std::unexpected(syntax("EOF while parsing an object"));
        if (*p_ != ':') return std::unexpected(syntax("expected `:`"));
        ++p_;
        // The key and colon are done, so the loop restarts at the member's value.
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      if (auto s = scan_string(nullptr); !s) return s;
    } else if (c == 't') {
      if (auto s = scan_ident("rue"); !s) return s;
    } else if (c == 'f') {
      if (auto s = scan_ident("alse"); !s) return s;
    } else if (c == 'n') {
      if (auto s = scan_ident("ull"); !s) return s;
    } else if (is_digit(c)) {
      // Plain integers (most of a byte array) need no full scan.
      const char* q = p_ + 1;
      // A leading zero is not extended, so 01 misses the delimiter test and scan_number refuses
      // it. Numbers such as 1.5, or ones followed by a space, take that route too.
      if (c != '0') {
        while (q < end_ && is_digit(*q)) ++q;
      }
      if (q < end_ && (*q == ',' || *q == ']' || *q == '}')) {
        p_ = q;
      } else if (auto s = scan_number(nullptr, check_numbers); !s) {
        return s;
      }
    } else if (c == '-') {
      if (auto s = scan_number(nullptr, check_numbers); !s) return s;
    } else {
      return std::unexpected(syntax("expected value"));
    }
    // After a value: close containers or move to the next member.
    for (;;) {
      // Tested before any whitespace or comma is read, so a skipped scalar leaves p_ right behind
      // it.
      if (depth_ == base) return {};
      skip_ws();
      bool obj = is_object[depth_];
      if (p_ == end_) {
        return std::unexpected(syntax(obj ? "EOF while parsing an object" : "EOF while parsing a list"));
      }
      if (*p_ == (obj ? '}' : ']')) {
        ++p_;
        --depth_;
        continue;
      }
      if (*p_ != ',') return std::unexpected(syntax(obj ? "expected `,` or `}`" : "expected `,` or `]`"));
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == (obj ? '}' : ']')) return std::unexpected(syntax("trailing comma"));
      if (obj) {
        if (p_ == end_) return std::unexpected(syntax("EOF while parsing a value"));
        if (*p_ != '"') return std::unexpected(syntax("key must be a string"));
        if (auto s = scan_string(nullptr); !s) return s;
        skip_ws();
        if (p_ == end_) return std::unexpected(syntax("EOF while parsing an object"));
        if (*p_ != ':') return std::unexpected(syntax("expected `:`"));
        ++p_;
      }
      break;
    }
  }
}

// Number ranges are not checked, so 1e400 can be skipped although reading it fails.
Status TextCursor::skip_value() { return skip_impl(false); }

// Keeps a value as a slice of the text to be decoded later. It is fully checked here, including
// float overflow, and the slice has no surrounding whitespace. frame and depth are saved with it
// so that positions and nesting can refer to the enclosing text. The slice is a view, so the text
// must outlive the Value.
Result<Value> TextCursor::capture() {
  skip_ws();
  Value v;
  v.frame = frame_;
  v.depth = depth_;
  const char* start = p_;
  if (auto s = skip_impl(true); !s) return std::unexpected(s.error());
  v.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return v;
}

// Counts the members of the container at p_ and then restores p_ and depth_, so nothing is
// consumed. It needs p_ on a container in text that has already been validated, as commas and
// colons are stepped over without a check. The cost grows with the whole container.
std::size_t TextCursor::count_ahead() {
  const char* save_p = p_;
  int save_depth = depth_;
  std::size_t n = 0;
  skip_ws();
  bool obj = p_ < end_ && *p_ == '{';
  if (open_container()) {
    bool first = true;
    for (;;) {
      if (obj) {
        skip_ws();
        if (p_ < end_ && *p_ == '}') break;
        if (!first) ++p_;  // ','
        first = false;
        skip_ws();
        if (!scan_string(nullptr)) break;
        skip_ws();
        ++p_;  // ':'
      } else {
        auto more = next_element(first);
        if (!more || !*more) break;
      }
      if (!skip_impl(false)) break;
      ++n;
    }
  }
  p_ = save_p;
  depth_ = save_depth;
  return n;
}

// Puts the next value into words for an error. Scalars are consumed, so the error falls after
// them; arrays and objects are not, so it falls on their opening bracket.
Result<std::string> TextCursor::describe_next() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  switch (*k) {
    case Kind::Null: {
      if (auto s = read_null(); !s) return std::unexpected(s.error());
      return std::string(kDescribeNull);
    }
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return describe_bool(*b);
    }
    case Kind::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      if (n->type == Number::Type::Unsigned) return describe_unsigned(n->u);
      if (n->type == Number::Type::Signed) return describe_signed(n->i);
      return describe_float(n->f);
    }
    case Kind::String: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return describe_string(*s);
    }
    case Kind::Array: return std::string(kDescribeSeq);
    case Kind::Object: return std::string(kDescribeMap);
  }
  return std::string();
}

// If the value itself is malformed, that error is returned instead, since there is nothing valid
// to describe.
Error TextCursor::invalid_type(std::string_view expecting) {
  auto d = describe_next();
  if (!d) return d.error();
  return error(invalid_type_text(*d, expecting));
}

Error TextCursor::invalid_value(std::string_view unexpected, std::string_view expecting) const {
  return error(invalid_value_text(unexpected, expecting));
}

Error TextCursor::invalid_length(std::size_t n, std::string_view expecting) const {
  return error(invalid_length_text(n, expecting));
}

// Call after the top-level value: whitespace may follow it, while a second value or stray text is
// an error.
Status TextReader::finish() {
  skip_ws();
  if (p_ != end_) return std::unexpected(syntax("trailing characters"));
  return {};
}

}  // namespace vyx_common::json
