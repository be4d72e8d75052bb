// Our own TOML writer for the settings files. It keeps what no library
// gives us together: fields in the order the record adds them, literal
// strings wherever the text allows, and arrays one element per line with a
// trailing comma:
//
//   id = 'abc'
//   sizes = [
//       1,
//       2,
//   ]
//
//   [options]
//   allow-websocket = 'Y'
//
// Plain values come before tables (TOML requires it), each group in the
// order added. Nested arrays and tables inside arrays are written inline.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vyx_common {

class TomlValue;
using TomlArray = std::vector<TomlValue>;

// A table whose entries keep the order they were added in.
class TomlTable {
 public:
  TomlTable& add(std::string key, TomlValue value);
  const std::vector<std::pair<std::string, TomlValue>>& entries() const { return entries_; }
  bool empty() const;

 private:
  std::vector<std::pair<std::string, TomlValue>> entries_;
};

class TomlValue {
 public:
  // An integer that TOML cannot hold (above the signed 64-bit range): the
  // document then fails to serialise.
  struct OutOfRange {};
  using Storage = std::variant<std::string, int64_t, double, bool, TomlArray, TomlTable, OutOfRange>;

  TomlValue(std::string s) : v_(std::move(s)) {}
  TomlValue(std::string_view s) : v_(std::string(s)) {}
  TomlValue(const char* s) : v_(std::string(s)) {}
  template <std::same_as<bool> B>
  TomlValue(B b) : v_(static_cast<bool>(b)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  TomlValue(I i) {
    if constexpr (std::is_unsigned_v<I>) {
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        v_ = OutOfRange{};
        return;
      }
    }
    v_ = static_cast<int64_t>(i);
  }
  TomlValue(double d) : v_(d) {}
  TomlValue(TomlArray a) : v_(std::move(a)) {}
  TomlValue(TomlTable t) : v_(std::move(t)) {}

  // An array of the elements of any range (texts, numbers, byte vectors...).
  template <class Range>
  static TomlValue array_of(const Range& r) {
    TomlArray a;
    for (const auto& e : r) a.emplace_back(e);
    return TomlValue(std::move(a));
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Out of line: clang instantiates the vector's members where they are used,
// and TomlValue must be complete by then.
inline bool TomlTable::empty() const { return entries_.empty(); }

inline TomlTable& TomlTable::add(std::string key, TomlValue value) {
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// The document text, or why it cannot be written (text that is not UTF-8,
// a key given twice in one table, an integer out of range).
std::expected<std::string, std::string> render_toml(const TomlTable& root);

// The bytes render_toml writes for a string value (a value of a key outside
// arrays when multiline_ok) and for a key, quotes included; the text is only
// measured, never copied. Whether it is valid UTF-8 is not checked.
size_t toml_string_size(std::string_view s, bool multiline_ok);
size_t toml_key_size(std::string_view k);
// No byte takes more than this in any string form ("\u00XX").
inline constexpr size_t kTomlMaxBytesPerTextByte = 6;

}  // namespace vyx_common
