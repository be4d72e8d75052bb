/*
 * Renders a table tree as TOML text and predicts how long strings and keys will be. The renderer
 * walks the tree recursively, appending to one output string and keeping the dotted path of the
 * current table in a second one. Helpers throw Failure on input TOML cannot hold, and render_toml
 * turns that into its error result, so no partial text gets out. The size functions choose forms
 * with the same tests as the writers, so the two sides must change together.
 */
#include "vyx_common/toml_writer.hpp"

#include "vyx_common/utf8.hpp"

#include <charconv>
#include <cmath>
#include <set>

namespace vyx_common {
namespace {

// Internal exception, caught in render_toml; it spares the recursive writers from passing errors
// up by hand.
struct Failure {
  std::string message;
};

// An empty key is not bare and gets written as "" in quotes. The same holds for a key with a dot,
// which would otherwise read as a path of two keys.
bool is_bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The bytes one character takes inside a basic string.
size_t basic_char_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r': return 2;
    default: return is_control(c) ? 6 : 1;
  }
}

size_t basic_string_size(std::string_view s) {
  size_t n = 2;
  for (char ch : s) n += basic_char_size(static_cast<unsigned char>(ch));
  return n;
}

enum class StringForm { Literal, MultilineLiteral, Basic };

// Literal strings where the text allows: one line when it has no quote and
// no control character but tab; three quotes when it spans lines (and has
// no carriage return, which a reader may normalise away).
StringForm string_form(std::string_view s, bool multiline_ok) {
  bool quote = s.find('\'') != std::string_view::npos;
  bool newline = false, other_control = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') newline = true;
    else if (c != '\t' && is_control(c)) other_control = true;
  }
  if (!quote && !newline && !other_control) return StringForm::Literal;
  // A text holding three quotes in a row, or ending in one, would run into the closing delimiter,
  // so it falls back to the escaped form. An empty text has taken the first return, so back() has
  // a character to look at.
  if (multiline_ok && newline && !other_control && s.find("'''") == std::string_view::npos && s.back() != '\'')
    return StringForm::MultilineLiteral;
  return StringForm::Basic;
}

void basic_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          static constexpr char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void check_utf8(std::string_view s) {
  if (!valid_utf8(s)) throw Failure{"text is not valid UTF-8"};
}

void string_value(std::string& out, std::string_view s, bool multiline_ok) {
  check_utf8(s);
  switch (string_form(s, multiline_ok)) {
    case StringForm::Literal:
      out += '\'';
      out += s;
      out += '\'';
      break;
    case StringForm::MultilineLiteral:
      // TOML drops a newline right after the opening quotes. Writing one here starts the text on
      // its own line and protects a newline the text itself begins with.
      out += "'''\n";
      out += s;
      out += "'''";
      break;
    case StringForm::Basic: basic_string(out, s); break;
  }
}

void key(std::string& out, std::string_view k) {
  check_utf8(k);
  if (is_bare_key(k)) out += k;
  else basic_string(out, k);
}

// to_chars gives the shortest text that reads back as the same double. A whole number comes out
// without a point, so 1.0 gives "1" and gets ".0" added, or it would read back as an integer;
// "1e+30" is already a float.
void float_value(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, res.ptr);
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// TomlTable can hold a key twice, while TOML forbids it. Both table writers call this before they
// write any entry.
void check_keys_unique(const TomlTable& t) {
  std::set<std::string_view> seen;
  for (const auto& [k, _] : t.entries())
    if (!seen.insert(k).second) throw Failure{"key given twice: " + k};
}

void inline_value(std::string& out, const TomlValue& v);

void inline_table(std::string& out, const TomlTable& t) {
  check_keys_unique(t);
  if (t.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& [k, v] : t.entries()) {
    if (!first) out += ", ";
    first = false;
    key(out, k);
    out += " = ";
    inline_value(out, v);
  }
  out += " }";
}

// Tables and arrays must be dealt with by the caller. Any alternative other than the four tested
// ends the whole render with an error.
void scalar(std::string& out, const TomlValue::Storage& s, bool multiline_ok) {
  if (auto* p = std::get_if<std::string>(&s)) string_value(out, *p, multiline_ok);
  else if (auto* p = std::get_if<int64_t>(&s)) out += std::to_string(*p);
  else if (auto* p = std::get_if<double>(&s)) float_value(out, *p);
  else if (auto* p = std::get_if<bool>(&s)) out += *p ? "true" : "false";
  else throw Failure{"integer out of range"};
}

// Writes a value on one line at any depth, so strings in here never take the multi-line form.
void inline_value(std::string& out, const TomlValue& v) {
  const auto& s = v.storage();
  if (auto* a = std::get_if<TomlArray>(&s)) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      inline_value(out, (*a)[i]);
    }
    out += ']';
  } else if (auto* t = std::get_if<TomlTable>(&s)) {
    inline_table(out, *t);
  } else {
    scalar(out, s, false);
  }
}

// Puts each element of a non-empty array on its own line with a trailing comma: k holding 1 and 2
// becomes "k = [", "    1,", "    2,", "]". Nested arrays stay on one line. Tables must not come
// here; section keeps them back.
void key_value(std::string& out, std::string_view k, const TomlValue& v) {
  key(out, k);
  out += " = ";
  const auto& s = v.storage();
  if (auto* a = std::get_if<TomlArray>(&s)) {
    if (a->empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (const auto& e : *a) {
        out += "    ";
        inline_value(out, e);
        out += ",\n";
      }
      out += ']';
    }
  } else {
    scalar(out, s, true);
  }
  out += '\n';
}

// Plain values are written before subtables, because in TOML a key after a [header] belongs to
// that header's table. For a holding only b, and b holding x = 1, the output is just "[a.b]" and
// "x = 1".
void section(std::string& out, std::string& header, const TomlTable& t, bool root) {
  check_keys_unique(t);
  bool has_plain = false, has_tables = false;
  for (const auto& [_, v] : t.entries()) {
    if (std::holds_alternative<TomlTable>(v.storage())) has_tables = true;
    else has_plain = true;
  }
  // A table holding only tables needs no header of its own; an empty one
  // does, or it would vanish.
  if (!root && (has_plain || !has_tables)) {
    if (!out.empty()) out += '\n';
    out += '[';
    out += header;
    out += "]\n";
  }
  for (const auto& [k, v] : t.entries())
    if (!std::holds_alternative<TomlTable>(v.storage())) key_value(out, k, v);
  for (const auto& [k, v] : t.entries()) {
    auto* sub = std::get_if<TomlTable>(&v.storage());
    if (sub == nullptr) continue;
    // The header string is shared by the whole recursion, so it is cut back to this length after
    // each subtable; otherwise siblings would inherit each other's names.
    size_t mark = header.size();
    if (!root) header += '.';
    key(header, k);
    section(out, header, *sub, false);
    header.resize(mark);
  }
}

}  // namespace

// Gives the byte length string_value would write without building the text. Literal quotes add 2;
// the multi-line form adds 7, three quotes on each side and the newline after the opening. It does
// not check for valid UTF-8, which the renderer insists on.
size_t toml_string_size(std::string_view s, bool multiline_ok) {
  switch (string_form(s, multiline_ok)) {
    case StringForm::Literal: return s.size() + 2;
    case StringForm::MultilineLiteral: return s.size() + 7;
    case StringForm::Basic: break;
  }
  return basic_string_size(s);
}

size_t toml_key_size(std::string_view k) { return is_bare_key(k) ? k.size() : basic_string_size(k); }

std::expected<std::string, std::string> render_toml(const TomlTable& root) {
  try {
    std::string out, header;
    section(out, header, root, true);
    return out;
  } catch (const Failure& f) {
    return std::unexpected(f.message);
  }
}

}  // namespace vyx_common
