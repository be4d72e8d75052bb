// Typed reading and writing of values, shared by every JSON reader of the
// system.
//
// A reader is written once, over `TextCursor&` or as a template over its source
// (`TextReader` straight from the frame's text, `BufferReader` over a
// buffered `Value`), and serves both modes; the rules where the modes differ
// (surplus array elements here, tags in enum.hpp) are decided inside these
// helpers from `TextCursor::buffered()`, nowhere else. A struct and a tuple:
//
//   struct Entry { std::string name; std::uint64_t size = 0; };
//
//   // Struct form: {"name":"x","size":12}, members in any order, others
//   // skipped, "duplicate field `name`", "missing field `size`".
//   inline constexpr auto kEntryFields = json::fields(
//       json::field("name", &Entry::name), json::field("size", &Entry::size));
//   template <class Src>
//   json::Status read_entry(Src& src, Entry& out) {
//     return json::read_fields(src, out, "struct Entry", kEntryFields);
//   }
//
//   // Tuple form: ["x",12]; short: "invalid length 1, expected a tuple of
//   // size 2"; a third element: "trailing characters" from the text,
//   // "invalid length 3, expected 2 elements in sequence" when buffered.
//   template <class Src>
//   json::Status read_entry_pair(Src& src, Entry& out) {
//     return json::read_tuple(src, 2, "a tuple of size 2", "a tuple of size 2",
//                             [&](std::size_t i, Src& s) {
//                               return i == 0 ? json::decode(s, out.name)
//                                             : json::decode(s, out.size);
//                             });
//   }
//
//   // Both modes, same reader:
//   json::TextReader text(R"({"name":"x","size":12})");
//   read_entry(text, e);                      // straight from the text
//   auto v = text2.capture();                 // or buffer a value first ...
//   json::BufferReader buf(*v);
//   read_entry(buf, e);                       // ... and read it later
//
// Writing: `json::encode(w, value)` for any type with a Codec, or
// `json::write_fields(w, value, kEntryFields)` for a struct (members in
// declaration order). New types get a `Codec<T>` specialisation with
// `template <class Src> static Status read(Src&, T&)` and
// `static void write(Writer&, const T&)`.
#pragma once

#include <cmath>
#include <limits>

#include "vyx_common/json/error.hpp"
#include "vyx_common/json/reader.hpp"
#include "vyx_common/json/writer.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vyx_common::json {

// ---- scalars (the same in both modes) --------------------------------------

// An integer within [min, max]; "invalid value: integer `<n>`, expected
// <expecting>" outside it, "invalid type: ..." for other kinds (a float
// included).
Result<std::int64_t> read_signed(TextCursor& c, std::int64_t min, std::int64_t max, std::string_view expecting);
Result<std::uint64_t> read_unsigned(TextCursor& c, std::uint64_t max, std::string_view expecting);
// "a boolean"
inline Result<bool> read_boolean(TextCursor& c) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Bool) return std::unexpected(c.invalid_type("a boolean"));
  return c.read_bool();
}
// "a string"; view as TextCursor::read_string
inline Result<std::string_view> read_text(TextCursor& c) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::String) return std::unexpected(c.invalid_type("a string"));
  return c.read_string();
}
Result<double> read_float(TextCursor& c, std::string_view expecting);  // any number
// Any number as float32: an integer goes to the nearest float32 at once
// (through a double it is rounded twice and can land one step off above
// 2^53); a fraction or exponent form through its double, as narrow_to_f32.
Result<float> read_float32(TextCursor& c, std::string_view expecting);

template <std::integral T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

template <std::integral T>
Result<T> read_integer(TextCursor& c, std::string_view expecting = integer_name<T>()) {
  if constexpr (std::is_signed_v<T>) {
    auto v = read_signed(c, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expecting);
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
  } else {
    auto v = read_unsigned(c, std::numeric_limits<T>::max(), expecting);
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
  }
}

// ---- containers -------------------------------------------------------------

// Index of `name` in a constant table (exact bytes), or npos.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);
namespace detail {
template <class Word>
Word load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
}  // namespace detail
// Names are short: compared a word at a time, the last word overlapping,
// never reading outside either view.
inline bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (detail::load_word<std::uint64_t>(x + i) != detail::load_word<std::uint64_t>(y + i)) return false;
    }
    return detail::load_word<std::uint64_t>(x + n - 8) == detail::load_word<std::uint64_t>(y + n - 8);
  }
  if (n >= 4) {
    return detail::load_word<std::uint32_t>(x) == detail::load_word<std::uint32_t>(y) &&
           detail::load_word<std::uint32_t>(x + n - 4) == detail::load_word<std::uint32_t>(y + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}
inline std::size_t match_name(std::string_view name, std::span<const std::string_view> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (same_name(table[i], name)) return i;
  }
  return npos;
}
// As match_name, trying `expected` first: members usually come in table
// order, so the one after the last match is tried before the whole table.
inline std::size_t match_name_from(std::string_view name, std::span<const std::string_view> table,
                                   std::size_t expected) {
  if (expected < table.size() && same_name(table[expected], name)) return expected;
  return match_name(name, table);
}

// The end of a fixed-size array after `n` elements were read: from the text
// "]" must follow; buffered, surplus elements give "invalid length <total>,
// expected <n> elements in sequence".
Status end_fixed_array(TextCursor& c, std::size_t n);

// An array, each element read by each(src): "invalid type: ..., expected
// <expecting>" when it is not an array.
template <class Src, class F>
Status read_seq(Src& src, std::string_view expecting, F&& each) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Array) return std::unexpected(src.invalid_type(expecting));
  if (auto s = src.begin_array(); !s) return s;
  bool first = true;
  for (;;) {
    auto more = src.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto s = each(src); !s) return s;
  }
}

// An expecting text given as the text or as a function that builds it
// (only an error needs it).
template <class T>
decltype(auto) expecting_text(const T& t) {
  if constexpr (std::is_invocable_v<const T&>) return t();
  else return std::string_view(t);
}

// An array of exactly n elements, element(i, src) reading each in order.
template <class Src, class TypeText, class LengthText, class F>
Status read_tuple(Src& src, std::size_t n, const TypeText& type_expecting, const LengthText& length_expecting,
                  F&& element) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Array) return std::unexpected(src.invalid_type(expecting_text(type_expecting)));
  if (auto s = src.begin_array(); !s) return s;
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto more = src.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(src.invalid_length(i, expecting_text(length_expecting)));
    if (auto s = element(i, src); !s) return s;
  }
  return end_fixed_array(src, n);
}

// An object whose members are matched against `names`; member(i, src)
// reads the value of member i. Unknown members are skipped; a repeat is
// "duplicate field", raised before its value is read; after "}" the first
// required member (bit i of `required`) not given is "missing field".
template <class Src, class F>
Status read_struct(Src& src, std::string_view expecting, std::span<const std::string_view> names,
                   F&& member, std::uint64_t required = ~std::uint64_t{0}) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Object) return std::unexpected(src.invalid_type(expecting));
  if (auto s = src.begin_object(); !s) return s;
  std::uint64_t seen = 0;
  std::size_t expected = 0;
  bool first = true;
  for (;;) {
    auto key = src.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t i = match_name_from(**key, names, expected);
    if (i == npos) {
      if (auto s = src.skip_value(); !s) return s;
      continue;
    }
    expected = i + 1;
    if (seen & (std::uint64_t{1} << i)) return std::unexpected(src.error(duplicate_field_text(names[i])));
    seen |= std::uint64_t{1} << i;
    if (auto s = member(i, src); !s) return s;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::uint64_t bit = std::uint64_t{1} << i;
    if ((required & bit) && !(seen & bit)) return std::unexpected(src.error(missing_field_text(names[i])));
  }
  return {};
}

// ---- codecs -----------------------------------------------------------------

template <class T, class = void>
struct Codec;

template <class Src, class T>
Status decode(Src& src, T& out) {
  return Codec<T>::read(src, out);
}
template <class T>
void encode(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <>
struct Codec<bool> {
  static Status read(TextCursor& c, bool& out) {
    auto v = read_boolean(c);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
  static Status read(TextCursor& c, T& out) {
    auto v = read_integer<T>(c);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  static void write(Writer& w, T v) { w.integer(v); }
};

// A double narrowed to float32 with round-to-nearest; magnitudes beyond the
// float32 range become an infinity (a plain cast of those is undefined).
inline float narrow_to_f32(double d) {
  constexpr double max = std::numeric_limits<float>::max();
  // Half a unit in the last place above FLT_MAX still rounds down to it.
  constexpr double limit = max + 0x1p103;
  double a = std::fabs(d);
  if (!(a > max)) return static_cast<float>(d);  // NaN included
  float sign = d > 0 ? 1.0f : -1.0f;
  return a < limit ? std::copysign(std::numeric_limits<float>::max(), sign)
                   : std::copysign(std::numeric_limits<float>::infinity(), sign);
}

template <>
struct Codec<float> {
  static Status read(TextCursor& c, float& out) {
    auto v = read_float32(c, "f32");
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<double> {
  static Status read(TextCursor& c, double& out) {
    auto v = read_float(c, "f64");
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
  static Status read(TextCursor& c, std::string& out) {
    auto v = read_text(c);
    if (!v) return std::unexpected(v.error());
    out.assign(*v);
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// A byte string: an array of integers 0 to 255 only ("a sequence", "u8").
using Bytes = std::vector<std::uint8_t>;
Status read_bytes(TextCursor& c, Bytes& out);

// A shared byte buffer: immutable bytes shared by every holder. Read from
// an array of integers 0 to 255 or from a string (its UTF-8 bytes after
// unescaping); anything else is "invalid type: ..., expected byte array".
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(Bytes b) : p_(std::make_shared<const Bytes>(std::move(b))) {}
  std::span<const std::uint8_t> span() const {
    return p_ ? std::span<const std::uint8_t>(*p_) : std::span<const std::uint8_t>();
  }
  std::size_t size() const { return p_ ? p_->size() : 0; }
  long use_count() const { return p_.use_count(); }
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::ranges::equal(a.span(), b.span());
  }

 private:
  std::shared_ptr<const Bytes> p_;
};
Status read_shared_bytes(TextCursor& c, SharedBytes& out);

template <>
struct Codec<SharedBytes> {
  static Status read(TextCursor& c, SharedBytes& out) { return read_shared_bytes(c, out); }
  static void write(Writer& w, const SharedBytes& v) { w.bytes(v.span()); }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class Src>
  static Status read(Src& src, std::vector<T>& out) {
    if constexpr (std::same_as<T, std::uint8_t>) {
      return read_bytes(src, out);
    } else {
      out.clear();
      return read_seq(src, "a sequence", [&](Src& s) { return decode(s, out.emplace_back()); });
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    if constexpr (std::same_as<T, std::uint8_t>) {
      w.bytes(v);
    } else {
      w.begin_array();
      for (const auto& e : v) encode(w, e);
      w.end_array();
    }
  }
};

// Optional: null is absent, anything else the value.
template <class T>
struct Codec<std::optional<T>> {
  template <class Src>
  static Status read(Src& src, std::optional<T>& out) {
    auto k = src.peek();
    if (!k) return std::unexpected(k.error());
    if (*k == Kind::Null) {
      out.reset();
      return src.read_null();
    }
    out.emplace();
    return decode(src, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) encode(w, *v);
    else w.null();
  }
};

// Fixed groups: arrays of exactly N values ("a tuple of size N").
std::string tuple_size_text(std::size_t n);

template <class... T>
struct Codec<std::tuple<T...>> {
  template <class Src>
  static Status read(Src& src, std::tuple<T...>& out) {
    auto expect = [] { return tuple_size_text(sizeof...(T)); };
    return read_tuple(src, sizeof...(T), expect, expect, [&](std::size_t i, Src& s) {
      return read_at(s, out, i, std::index_sequence_for<T...>{});
    });
  }
  static void write(Writer& w, const std::tuple<T...>& v) {
    w.begin_array();
    std::apply([&](const auto&... e) { (encode(w, e), ...); }, v);
    w.end_array();
  }

 private:
  template <class Src, std::size_t... I>
  static Status read_at(Src& s, std::tuple<T...>& out, std::size_t i, std::index_sequence<I...>) {
    Status r;
    ((i == I ? (void)(r = decode(s, std::get<I>(out))) : void()), ...);
    return r;
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  template <class Src>
  static Status read(Src& src, std::pair<A, B>& out) {
    return read_tuple(src, 2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t i, Src& s) {
      return i == 0 ? decode(s, out.first) : decode(s, out.second);
    });
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    encode(w, v.first);
    encode(w, v.second);
    w.end_array();
  }
};

// A map from text: an object ("a map"); a repeated key keeps its last value.
template <class V>
struct Codec<std::map<std::string, V>> {
  template <class Src>
  static Status read(Src& src, std::map<std::string, V>& out) {
    auto k = src.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Object) return std::unexpected(src.invalid_type("a map"));
    if (auto s = src.begin_object(); !s) return s;
    out.clear();
    bool first = true;
    for (;;) {
      auto key = src.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      // Members written from a map come in key order: the end is the hint.
      V& slot = out.try_emplace(out.end(), std::string(**key))->second;
      if (auto s = decode(src, slot); !s) return s;
    }
  }
  static void write(Writer& w, const std::map<std::string, V>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      encode(w, v);
    }
    w.end_object();
  }
};

// Copies one value of any shape from the reader to the writer (numbers keep
// their kind; floats go out in the shortest double form).
Status copy_value(TextCursor& c, Writer& w);

// ---- struct layouts ---------------------------------------------------------

template <class S, class M>
struct Field {
  std::string_view name;
  M S::*member;
};
template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member) {
  return {name, member};
}

// A struct's members in declaration order, with their names as a table.
template <class S, class... M>
struct Fields {
  std::tuple<Field<S, M>...> list;
  std::array<std::string_view, sizeof...(M)> names;
};
template <class S, class... M>
constexpr Fields<S, M...> fields(Field<S, M>... f) {
  return {std::tuple<Field<S, M>...>(f...), {f.name...}};
}

namespace detail {
template <std::size_t I, class R, class S, class Tuple, class F>
R visit_field_at(S& out, const Tuple& list, std::size_t i, F& fn) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (i == I) return fn(out.*(std::get<I>(list).member));
    return visit_field_at<I + 1, R>(out, list, i, fn);
  } else {
    return R{};
  }
}
}  // namespace detail

// fn(out.<member i>) for member i of the table (fn gives the same type for
// every member); a default result when i is past the table. A chain of tests
// that returns fn's result directly, without a copy.
template <class S, class... M, class F>
auto visit_field(S& out, const Fields<S, M...>& f, std::size_t i, F&& fn) {
  using R = std::invoke_result_t<F&, std::tuple_element_t<0, std::tuple<M...>>&>;
  return detail::visit_field_at<0, R>(out, f.list, i, fn);
}

// Reads an object into `out` by the member rules of read_struct.
template <class Src, class S, class... M>
Status read_fields(Src& src, S& out, std::string_view expecting, const Fields<S, M...>& f,
                   std::uint64_t required = ~std::uint64_t{0}) {
  return read_struct(
      src, expecting, f.names,
      [&](std::size_t i, Src& s) { return visit_field(out, f, i, [&](auto& m) { return decode(s, m); }); },
      required);
}

// A record: an object by the member rules of read_fields, or an array of
// its members in declaration order. The array may end early only where no
// later member is required (the rest keep their values); before that it is
// "invalid length <n>, expected <expecting> with <N> elements". A surplus
// element fails as after read_tuple.
template <class Src, class S, class... M>
Status read_fields_or_array(Src& src, S& out, std::string_view expecting, const Fields<S, M...>& f,
                            std::uint64_t required = ~std::uint64_t{0}) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Array) return read_fields(src, out, expecting, f, required);
  constexpr std::size_t n = sizeof...(M);
  constexpr std::uint64_t all = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n % 64)) - 1;
  if (auto s = src.begin_array(); !s) return s;
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto more = src.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if ((required & all) >> i) {
        std::string e(expecting);
        e.append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
        return std::unexpected(src.invalid_length(i, e));
      }
      return {};
    }
    if (auto s = visit_field(out, f, i, [&](auto& m) { return decode(src, m); }); !s) return s;
  }
  return end_fixed_array(src, n);
}

// Writes `v` as an object, every member in declaration order.
template <class S, class... M>
void write_fields(Writer& w, const S& v, const Fields<S, M...>& f) {
  w.begin_object();
  std::apply(
      [&](const auto&... fd) {
        ((w.key(fd.name), encode(w, v.*(fd.member))), ...);
      },
      f.list);
  w.end_object();
}

}  // namespace vyx_common::json
