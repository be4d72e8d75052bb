/*
 * Resolves the tag of an enum to an index into its variant names and builds the matching error
 * phrases. A tag may be a name, an object with the name as its one key or, in buffered array form,
 * an index. Names end up in identify_variant, so an unknown one gives the same message whichever
 * form carried it. Buffered cursors can count members ahead and so describe the wrong shape, where
 * text reading reports a syntax error.
 */
#include "vyx_common/json/enum.hpp"

namespace vyx_common::json {

std::string enum_expecting(const EnumInfo& e) {
  std::string s = "adjacently tagged enum ";
  s.append(e.name);
  return s;
}

namespace {
// Builds text such as "unit variant Shape::Dot". The index is not checked, so v must be below
// e.variants.size().
std::string variant_text(std::string_view kind, const EnumInfo& e, std::size_t v) {
  std::string s(kind);
  s.append(" variant ").append(e.name).append("::").append(e.variants[v]);
  return s;
}
}  // namespace

std::string unit_expecting(const EnumInfo& e, std::size_t v) { return variant_text("unit", e, v); }
std::string struct_expecting(const EnumInfo& e, std::size_t v) { return variant_text("struct", e, v); }
std::string tuple_expecting(const EnumInfo& e, std::size_t v) { return variant_text("tuple", e, v); }
std::string tuple_length_expecting(const EnumInfo& e, std::size_t v, std::size_t n) {
  return variant_text("tuple", e, v) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}
std::string variant_index_expecting(std::size_t count) {
  return "variant index 0 <= i < " + std::to_string(count);
}

// The cursor serves just to place the error, which falls after the name because the name has
// already been read.
Result<std::size_t> identify_variant(const TextCursor& c, const EnumInfo& e, std::string_view name) {
  std::size_t i = match_name(name, e.variants);
  if (i == npos) return std::unexpected(c.error(unknown_variant_text(name, e.variants)));
  return i;
}

namespace {
// The value beside a name given as a one-member tag object: null, or
// buffered also {}.
Status read_tag_unit(TextCursor& c) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::Null) return c.read_null();
  // The count is taken before anything is consumed, so a non-empty object is still whole when
  // invalid_type describes it.
  if (c.buffered() && *k == Kind::Object && c.count_ahead() == 0) {
    if (auto s = c.begin_object(); !s) return s;
    bool first = true;
    // On an empty object this call consumes the closing brace and restores the depth; no key comes
    // back.
    auto key = c.next_key(first);
    if (!key) return std::unexpected(key.error());
    return {};
  }
  return std::unexpected(c.invalid_type("unit"));
}
}  // namespace

// Accepts "A" or {"A":null} and returns the index of A. The object form must hold exactly one
// member, which is checked up front when buffered and by close_object in either case.
Result<std::size_t> read_variant_tag(TextCursor& c, const EnumInfo& e) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::String) {
    auto name = c.read_string();
    if (!name) return std::unexpected(name.error());
    return identify_variant(c, e, *name);
  }
  if (*k != Kind::Object) {
    if (c.buffered()) return std::unexpected(c.invalid_type("string or map"));
    return std::unexpected(c.error("expected value"));
  }
  if (c.buffered() && c.count_ahead() != 1) {
    return std::unexpected(c.invalid_value(kDescribeMap, "map with a single key"));
  }
  if (auto s = c.begin_object(); !s) return std::unexpected(s.error());
  bool first = true;
  auto key = c.next_key(first);
  if (!key) return std::unexpected(key.error());
  // An empty object in text reading ends here, as next_key has already consumed its brace.
  if (!*key) return std::unexpected(c.error("expected value"));
  // The name is matched before its value is read, because the key may be a view into the scratch
  // buffer.
  auto v = identify_variant(c, e, **key);
  if (!v) return v;
  if (auto s = read_tag_unit(c); !s) return std::unexpected(s.error());
  // Text reading: anything but "}" after the one member is a syntax error.
  if (auto s = c.close_object(); !s) return std::unexpected(s.error());
  return v;
}

// A number in text reading falls through to the type error at the end. When buffered it is an
// index: with three variants, 2 is accepted, 3 is an invalid value, and -1 or 1.0 is an invalid
// type.
Result<std::size_t> read_array_variant_tag(TextCursor& c, const EnumInfo& e) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::String) {
    auto name = c.read_string();
    if (!name) return std::unexpected(name.error());
    return identify_variant(c, e, *name);
  }
  if (c.buffered() && *k == Kind::Number) {
    auto n = c.read_number();
    if (!n) return std::unexpected(n.error());
    if (n->type == Number::Type::Unsigned) {
      // Compared at 64 bits before the cast, so a large index cannot be cut down to a valid one.
      if (n->u < e.variants.size()) return static_cast<std::size_t>(n->u);
      return std::unexpected(c.invalid_value(describe_unsigned(n->u), variant_index_expecting(e.variants.size())));
    }
    std::string d = n->type == Number::Type::Signed ? describe_signed(n->i) : describe_float(n->f);
    return std::unexpected(c.error(invalid_type_text(d, "variant identifier")));
  }
  return std::unexpected(c.invalid_type("variant identifier"));
}

}  // namespace vyx_common::json
