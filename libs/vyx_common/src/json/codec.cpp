/*
 * Turns the JSON value under a TextCursor into range-checked integers, floats, byte buffers or a
 * copy in a Writer. The number readers share one path: peek at the kind, read a Number, then
 * convert by its Unsigned, Signed or Float tag. The byte readers try block and single-byte
 * shortcuts before the general integer reader, which also produces the errors. Failures are handed
 * up as std::unexpected, with the cursor left wherever reading stopped.
 */
#include "vyx_common/json/codec.hpp"

namespace vyx_common::json {

namespace {

// The next value as a number, or the invalid-type error naming what was expected.
Result<Number> number_of(TextCursor& c, std::string_view expecting) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Number) return std::unexpected(c.invalid_type(expecting));
  return c.read_number();
}

}  // namespace

// The unsigned branch compares with max alone, so this needs max >= 0 (a negative one would cast
// to a huge limit) and min <= 0. With min -128 and max 127, 200 arrives as Unsigned and fails as
// an invalid value, while -5 arrives as Signed and passes both bounds.
Result<std::int64_t> read_signed(TextCursor& c, std::int64_t min, std::int64_t max, std::string_view expecting) {
  auto n = number_of(c, expecting);
  if (!n) return std::unexpected(n.error());
  switch (n->type) {
    case Number::Type::Unsigned:
      if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
      return std::unexpected(c.invalid_value(describe_unsigned(n->u), expecting));
    case Number::Type::Signed:
      if (n->i >= min && n->i <= max) return n->i;
      return std::unexpected(c.invalid_value(describe_signed(n->i), expecting));
    case Number::Type::Float: break;
  }
  // A float is a type error even when it is whole: 1.0 is refused, and so is -0, which the number
  // scanner yields as a float.
  return std::unexpected(c.error(invalid_type_text(describe_float(n->f), expecting)));
}

Result<std::uint64_t> read_unsigned(TextCursor& c, std::uint64_t max, std::string_view expecting) {
  auto n = number_of(c, expecting);
  if (!n) return std::unexpected(n.error());
  switch (n->type) {
    case Number::Type::Unsigned:
      if (n->u <= max) return n->u;
      return std::unexpected(c.invalid_value(describe_unsigned(n->u), expecting));
    // A Signed number is below zero by construction, so no comparison is needed before refusing
    // it.
    case Number::Type::Signed: return std::unexpected(c.invalid_value(describe_signed(n->i), expecting));
    case Number::Type::Float: break;
  }
  return std::unexpected(c.error(invalid_type_text(describe_float(n->f), expecting)));
}

// Integers are accepted too, but above 2^53 they round to the nearest double: 9007199254740993
// becomes 9007199254740992.
Result<double> read_float(TextCursor& c, std::string_view expecting) {
  auto n = number_of(c, expecting);
  if (!n) return std::unexpected(n.error());
  switch (n->type) {
    case Number::Type::Unsigned: return static_cast<double>(n->u);
    case Number::Type::Signed: return static_cast<double>(n->i);
    case Number::Type::Float: return n->f;
  }
  return 0.0;
}

Result<float> read_float32(TextCursor& c, std::string_view expecting) {
  auto n = number_of(c, expecting);
  if (!n) return std::unexpected(n.error());
  switch (n->type) {
    // Integers go straight to float, so they are rounded once rather than first to double and then
    // again.
    case Number::Type::Unsigned: return static_cast<float>(n->u);
    case Number::Type::Signed: return static_cast<float>(n->i);
    case Number::Type::Float: return narrow_to_f32(n->f);
  }
  return 0.0f;
}

// Closes an array after its n expected elements have been read. Text reading stops at the first
// surplus element with a syntax error. A buffered cursor skips and counts the surplus instead, so
// [1,2,3,4] read as two elements reports length 4 against 2 elements in sequence.
Status end_fixed_array(TextCursor& c, std::size_t n) {
  if (!c.buffered()) return c.end_array();
  std::size_t extra = 0;
  // Elements were already taken, so next_element must demand a comma from the start.
  bool first = false;
  for (;;) {
    auto more = c.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto s = c.skip_value(); !s) return s;
    ++extra;
  }
  if (extra) return std::unexpected(c.invalid_length(n + extra, elements_in_sequence_text(n)));
  return {};
}

namespace {
Status read_byte_elements(TextCursor& c, Bytes& out) {
  if (auto s = c.begin_array(); !s) return s;
  bool first = true;
  for (;;) {
    // The block reader takes what it can and stops at a space, an odd element or near the end of
    // the text. It leaves the cursor after the last byte taken, so next_element then handles the
    // comma or bracket. For [1, 300] the run takes 1, fast_u8 declines 300, and read_integer
    // reports it.
    c.fast_u8_run(out, first);
    auto more = c.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    std::uint8_t fast;
    if (c.fast_u8(fast)) {
      out.push_back(fast);
      continue;
    }
    auto b = read_integer<std::uint8_t>(c);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
}
}  // namespace

// Clears out before looking at the input, so old content is gone even on failure, and a bad
// element leaves the bytes before it in place.
Status read_bytes(TextCursor& c, Bytes& out) {
  out.clear();
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Array) return std::unexpected(c.invalid_type("a sequence"));
  return read_byte_elements(c, out);
}

Status read_shared_bytes(TextCursor& c, SharedBytes& out) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  // Filled locally and moved into out at the end, so a failed read leaves out as it was.
  Bytes b;
  if (*k == Kind::String) {
    auto s = c.read_string();
    if (!s) return std::unexpected(s.error());
    // A string gives its unescaped bytes, copied because the view may point into the cursor's
    // scratch buffer.
    b.assign(s->begin(), s->end());
  } else if (*k == Kind::Array) {
    if (auto s = read_byte_elements(c, b); !s) return s;
  } else {
    return std::unexpected(c.invalid_type("byte array"));
  }
  out = SharedBytes(std::move(b));
  return {};
}

// Streams one value of any kind from c to w without building a tree. Integers stay integers and
// floats stay floats. Output is written as input is read, so after a failure w holds a partial
// document.
Status copy_value(TextCursor& c, Writer& w) {
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  switch (*k) {
    case Kind::Null:
      w.null();
      return c.read_null();
    case Kind::Bool: {
      auto b = c.read_bool();
      if (!b) return std::unexpected(b.error());
      w.boolean(*b);
      return {};
    }
    case Kind::Number: {
      auto n = c.read_number();
      if (!n) return std::unexpected(n.error());
      if (n->type == Number::Type::Unsigned) w.integer(n->u);
      else if (n->type == Number::Type::Signed) w.integer(n->i);
      else w.f64(n->f);
      return {};
    }
    case Kind::String: {
      auto s = c.read_string();
      if (!s) return std::unexpected(s.error());
      w.string(*s);
      return {};
    }
    case Kind::Array: {
      // Recursion is bounded by the depth limit.
      w.begin_array();
      auto s = read_seq(c, "a sequence", [&](TextCursor& e) { return copy_value(e, w); });
      w.end_array();
      return s;
    }
    case Kind::Object: {
      if (auto s = c.begin_object(); !s) return s;
      w.begin_object();
      bool first = true;
      for (;;) {
        auto key = c.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // The key is written before the value is read, since its view may be overwritten by the
        // next escaped string.
        w.key(**key);
        if (auto s = copy_value(c, w); !s) return s;
      }
      w.end_object();
      return {};
    }
  }
  return {};
}

std::string tuple_size_text(std::size_t n) { return "a tuple of size " + std::to_string(n); }

}  // namespace vyx_common::json
