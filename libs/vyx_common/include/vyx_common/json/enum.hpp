// Adjacently tagged enums: {"t":"<Variant>","c":<content>}.
//
// Written with "t" first and "c" only for variants with content. Read from
// an object with "t" and "c" in either order (other members skipped
// wherever they stand, "c" before "t" buffered and read once the tag is
// known), or from an array [tag, content]. The tag is a variant name, or in
// the object form {"Name":null} (buffered also {"Name":{}}); a variant index
// is taken only as the array's first element in buffered reading. Each enum
// gives a table of names and variant kinds and one content reader:
//
//   constexpr std::string_view kNames[] = {"Ping", "Say"};
//   constexpr json::VariantKind kKinds[] = {json::VariantKind::Unit,
//                                           json::VariantKind::Newtype};
//   constexpr json::EnumInfo kMsg{"Msg", kNames, kKinds};
//
//   template <class Src>
//   json::Result<Msg> read_msg(Src& src) {
//     return json::read_enum<Msg>(src, kMsg,
//         [](std::size_t v, auto& s) -> json::Result<Msg> {   // v is 1 here
//           std::string text;
//           if (auto r = json::decode(s, text); !r) return std::unexpected(r.error());
//           return Msg{Say{std::move(text)}};
//         },
//         [](std::size_t) -> json::Result<Msg> { return Msg{Ping{}}; });
//   }
//
// The content reader gets the text source, or a BufferReader when "c" came
// first; unit variants never reach it (their content must be null), and an
// optional payload reaches it only when not null. `absent(v)` builds a unit
// variant and an optional-payload variant without payload.
#pragma once

#include "vyx_common/json/codec.hpp"

#include <optional>

namespace vyx_common::json {

enum class VariantKind : std::uint8_t {
  Unit,      // no content; "c" absent or null
  Optional,  // newtype whose payload is optional: "c" absent or null is none
  Newtype,   // one value; "c" required
  Tuple,     // array of values; "c" required
  Struct,    // object of members; "c" required
};

struct EnumInfo {
  std::string_view name;                      // "FS"
  std::span<const std::string_view> variants;  // names in declaration order
  std::span<const VariantKind> kinds;          // same length
};

// Expecting texts.
std::string enum_expecting(const EnumInfo& e);                       // adjacently tagged enum FS
std::string unit_expecting(const EnumInfo& e, std::size_t v);        // unit variant FS::X
std::string struct_expecting(const EnumInfo& e, std::size_t v);      // struct variant FS::X
std::string tuple_expecting(const EnumInfo& e, std::size_t v);       // tuple variant FS::X
std::string tuple_length_expecting(const EnumInfo& e, std::size_t v, std::size_t n);  // ... with N elements
std::string variant_index_expecting(std::size_t count);              // variant index 0 <= i < N

// Variant name to index; "unknown variant ..." listing every name.
Result<std::size_t> identify_variant(const TextCursor& c, const EnumInfo& e, std::string_view name);
// The value of "t", by the rules of the source's mode.
Result<std::size_t> read_variant_tag(TextCursor& c, const EnumInfo& e);
// The first element of the array form, by the rules of the source's mode.
Result<std::size_t> read_array_variant_tag(TextCursor& c, const EnumInfo& e);

namespace detail {
template <class T, class Src, class Content, class Absent>
Result<T> read_variant_content(Src& src, const EnumInfo& e, std::size_t v, Content& content, Absent& absent) {
  VariantKind kind = e.kinds[v];
  if (kind == VariantKind::Unit || kind == VariantKind::Optional) {
    auto k = src.peek();
    if (!k) return std::unexpected(k.error());
    if (*k == Kind::Null) {
      if (auto s = src.read_null(); !s) return std::unexpected(s.error());
      return absent(v);
    }
    if (kind == VariantKind::Unit) return std::unexpected(src.invalid_type(unit_expecting(e, v)));
  }
  return content(v, src);
}
}  // namespace detail

template <class T, class Src, class Content, class Absent>
Result<T> read_enum(Src& src, const EnumInfo& e, Content&& content, Absent&& absent) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::Array) {
    if (auto s = src.begin_array(); !s) return std::unexpected(s.error());
    bool first = true;
    auto more = src.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(src.invalid_length(0, enum_expecting(e)));
    auto v = read_array_variant_tag(src, e);
    if (!v) return std::unexpected(v.error());
    more = src.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(src.invalid_length(1, enum_expecting(e)));
    auto r = detail::read_variant_content<T>(src, e, *v, content, absent);
    if (!r) return r;
    if (auto s = end_fixed_array(src, 2); !s) return std::unexpected(s.error());
    return r;
  }
  if (*k != Kind::Object) return std::unexpected(src.invalid_type(enum_expecting(e)));
  if (auto s = src.begin_object(); !s) return std::unexpected(s.error());
  std::optional<std::size_t> tag;
  std::optional<Value> stored;
  std::optional<T> result;
  bool first = true;
  for (;;) {
    auto key = src.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::string_view name = **key;
    if (same_name(name, "t")) {
      if (tag) return std::unexpected(src.error(duplicate_field_text("t")));
      auto v = read_variant_tag(src, e);
      if (!v) return std::unexpected(v.error());
      tag = *v;
      if (stored) {
        BufferReader buf(*stored);
        auto r = detail::read_variant_content<T>(buf, e, *tag, content, absent);
        if (!r) return std::unexpected(r.error());
        result.emplace(std::move(*r));
      }
    } else if (same_name(name, "c")) {
      if (stored || result) return std::unexpected(src.error(duplicate_field_text("c")));
      if (tag) {
        auto r = detail::read_variant_content<T>(src, e, *tag, content, absent);
        if (!r) return std::unexpected(r.error());
        result.emplace(std::move(*r));
      } else {
        auto v = src.capture();
        if (!v) return std::unexpected(v.error());
        stored = *v;
      }
    } else {
      if (auto s = src.skip_value(); !s) return std::unexpected(s.error());
    }
  }
  if (result) return std::move(*result);
  if (!tag) return std::unexpected(src.error(missing_field_text("t")));
  // "t" without "c": the no-content rule.
  VariantKind kind = e.kinds[*tag];
  if (kind == VariantKind::Unit || kind == VariantKind::Optional) return absent(*tag);
  return std::unexpected(src.error(missing_field_text("c")));
}

// Writing: {"t":"<name>" then, for content, w.key("c") and the content,
// then end_variant. Always "t" first.
inline void begin_variant(Writer& w, std::string_view name) {
  w.begin_object();
  w.key("t");
  w.string(name);
}
inline void end_variant(Writer& w) { w.end_object(); }

}  // namespace vyx_common::json
