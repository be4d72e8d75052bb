/*
 * Appends JSON text straight to a caller's string: escaped strings, floats in their shortest
 * round-trip form, integers and byte arrays. Floats go through append_json_float, which deals with
 * non-finite values and zero, takes digits from to_chars and lets layout_shortest choose between
 * fixed and exponent notation. The Writer methods add the separators around these free functions,
 * so a value method runs before_value first and key writes its own comma and colon.
 */
#include "vyx_common/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "vyx_common/utf8.hpp"

namespace vyx_common::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Places the shortest digits by their decimal exponent as the float layout
// requires; `max_fixed` is the largest exponent written without "e" and
// `min_fixed` the smallest (13 and -5 for float32, 16 and -4 for double).
void layout_shortest(std::string& out, const char* sci, std::size_t len, int max_fixed, int min_fixed) {
  // sci is d[.ddd]e[+-]XX from to_chars(scientific).
  std::string_view s(sci, len);
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  int exp10 = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus sign has to be stepped over or the
  // exponent would stay 0.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  char digits[32];
  int n = 0;
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  // With exponent e the point sits after e + 1 digits: "1.5e+02" gives digits 15, n = 2 and kk =
  // 3. The first branch then writes "15", one padding zero and ".0", which is 150.0.
  int kk = exp10 + 1;  // value is 0.d1..dn x 10^kk
  if (neg) out.push_back('-');
  if (n <= kk && kk <= max_fixed) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(kk - n), '0');
    out.append(".0");
  } else if (0 < kk && kk < n && kk <= max_fixed) {
    // The point falls inside the digits: 1.234e+01 has kk = 2, giving 12.34.
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (min_fixed <= kk && kk <= 0) {
    // The value is below 1, and -kk zeros stand between the point and the digits: 1.5e-03 has kk =
    // -2, giving 0.0015.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    char buf[8];
    // kk - 1 is the original exponent again. to_chars writes no plus sign and no padding, so 1e+20
    // comes out as "1e20" and 1.5e-07 as "1.5e-7".
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Bytes from run up to p are accepted but not yet copied. They are appended in one piece when
  // something has to be replaced and once more at the end, so each replacement must move run past
  // the input it consumed.
  const auto* run = p;
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Step step = utf8_step(p, end);
      if (step.valid) {
        p += step.length;
        continue;
      }
      // An ill-formed sequence becomes one replacement character per step, so the output stays
      // valid UTF-8 whatever bytes come in.
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      out.append(kReplacementCharacter);
      p += step.length;
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out.push_back('"');
}

namespace {

// Shortest digits of either width, laid out by layout_shortest.
template <class F>
void append_json_float(std::string& out, F v, int max_fixed, int min_fixed) {
  // JSON has no notation for infinity or NaN, so both become null and a reader can't tell them
  // apart.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_shortest(out, buf, static_cast<std::size_t>(r.ptr - buf), max_fixed, min_fixed);
}

}  // namespace

void append_json_f32(std::string& out, float v) { append_json_float(out, v, 13, -5); }
void append_json_f64(std::string& out, double v) { append_json_float(out, v, 16, -4); }

void Writer::f32(float v) {
  before_value();
  append_json_f32(out_, v);
}

void Writer::f64(double v) {
  before_value();
  append_json_f64(out_, v);
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  before_value();
  out_.push_back('[');
  char buf[4 * 1024];
  std::size_t n = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // One element adds at most four bytes, a comma and three digits, so flushing at this mark
    // keeps the writes below inside buf.
    if (n > sizeof buf - 8) {
      out_.append(buf, n);
      n = 0;
    }
    // Tests i and not n, because n is back at 0 after a flush while the comma is still due.
    if (i) buf[n++] = ',';
    unsigned v = b[i];
    if (v >= 100) {
      buf[n++] = static_cast<char>('0' + v / 100);
      buf[n++] = static_cast<char>('0' + v / 10 % 10);
    } else if (v >= 10) {
      buf[n++] = static_cast<char>('0' + v / 10);
    }
    buf[n++] = static_cast<char>('0' + v % 10);
  }
  out_.append(buf, n);
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  Level& l = top();
  if (!l.first) out_.push_back(',');
  l.first = false;
  append_json_string(out_, k);
  out_.push_back(':');
}

void Writer::append_unsigned(std::uint64_t v) {
  // 24 bytes cover the longest results, 20 characters for the largest uint64 as well as for the
  // smallest int64, so to_chars can't run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::append_signed(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::append_string(std::string_view s) { append_json_string(out_, s); }

}  // namespace vyx_common::json
