// Writing and reading Data messages. Every reader works on a json::TextCursor,
// which is either the frame's text or a buffered value; the few rules where
// the two modes differ are decided from TextCursor::buffered() (here for Key,
// PointerButton and file outcomes, in the JSON core for tags and tuples).
#include "ipc/messages/data_json.hpp"

#include "ipc/messages/enum_info.hpp"
#include "ipc/messages/fields.hpp"
#include "vyx_common/json.hpp"
#include "vyx_common/utf8.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace corvane::ipc::messages {
namespace {
// Declared ahead because the dependency runs both ways: the generic Codec below calls read_tagged
// and write_tagged, while their definitions decode payloads through the Codec specialisations,
// among them nested tagged enums.
template <class V>
vyx_common::json::Result<V> read_tagged(vyx_common::json::TextCursor& c);
template <class V>
void write_tagged(vyx_common::json::Writer& w, const V& v);
}  // namespace
}  // namespace corvane::ipc::messages

namespace vyx_common::json {

namespace messages = corvane::ipc::messages;

using messages::Box;
using messages::FileResult;
using tactyl::Key;
using messages::PointerButton;
using messages::PrivacyModeState;

// The specialisations are declared before any code that decodes these types, as C++ requires of an
// explicit specialisation. The longer readers are defined at the end, where read_external is
// available.
template <>
struct Codec<Key> {
  static Status read(TextCursor& c, Key& out);
  static void write(Writer& w, const Key& k);
};

template <>
struct Codec<PointerButton> {
  static Status read(TextCursor& c, PointerButton& out);
  static void write(Writer& w, PointerButton b) { w.string(messages::pointer_button_name(b)); }
};

// A file outcome travels as {"Ok": bytes} or {"Err": "text"}; the key alone tells the reader which
// side of the std::expected to fill.
template <>
struct Codec<FileResult> {
  static Status read(TextCursor& c, FileResult& out);
  static void write(Writer& w, const FileResult& r) {
    w.begin_object();
    if (r) {
      w.key("Ok");
      w.bytes(*r);
    } else {
      w.key("Err");
      w.string(r.error());
    }
    w.end_object();
  }
};

// A plain enum written in the tagged form without content. The cast to an index relies on the
// enumerators being numbered from 0 in the order of privacy_mode_state_names.
template <>
struct Codec<PrivacyModeState> {
  static Status read(TextCursor& c, PrivacyModeState& out);
  static void write(Writer& w, PrivacyModeState s) {
    begin_variant(w, messages::privacy_mode_state_names[static_cast<size_t>(s)]);
    end_variant(w);
  }
};

// Cursor has a reader of its own because it accepts an array as well as an object; it is written
// only with named fields.
template <>
struct Codec<messages::Cursor> {
  static Status read(TextCursor& c, messages::Cursor& out);
  static void write(Writer& w, const messages::Cursor& v) {
    write_fields(w, v, messages::StructFields<messages::Cursor>::fields);
  }
};

// Box: null is absent, anything else the boxed value.
template <class T>
struct Codec<Box<T>> {
  static Status read(TextCursor& c, Box<T>& out) {
    auto k = c.peek();
    if (!k) return std::unexpected(k.error());
    // peek only looks at the kind, so the null still has to be consumed with read_null, or the
    // cursor would stay in front of it.
    if (*k == Kind::Null) {
      out.reset();
      return c.read_null();
    }
    // Decoding goes into a local value first, so a failure leaves the caller's Box as it was. T
    // must be default-constructible for this.
    T v{};
    if (auto s = decode(c, v); !s) return s;
    out = Box<T>(std::move(v));
    return {};
  }
  static void write(Writer& w, const Box<T>& b) {
    if (b) encode(w, *b);
    else w.null();
  }
};

// Covers the enums modelled as std::variant. PrivacyModeState is left out because read_tagged
// builds tables from std::variant_size_v, which a plain enum does not have.
template <messages::TaggedEnum V>
  requires(!std::same_as<V, PrivacyModeState>)
struct Codec<V> {
  static Status read(TextCursor& c, V& out) {
    auto r = messages::read_tagged<V>(c);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  }
  static void write(Writer& w, const V& v) { messages::write_tagged(w, v); }
};

}  // namespace vyx_common::json

namespace corvane::ipc::messages {
namespace {

using json::Kind;
using json::Status;
using json::TextCursor;

// ---- enums that are not adjacently tagged -----------------------------------
//
// Key, PointerButton and the file outcome: a variant without data is its
// bare name, a variant with data the single-member object {"Name": data}.
// Variants from `first_newtype` on carry data; `value(v, c)` reads it.
template <class F>
json::Result<size_t> read_external(TextCursor& c, std::span<const std::string_view> names,
                                       size_t first_newtype, F&& value) {
  // The first token selects the form. For Key, a string is a unit key's bare name, while
  // {"Layout":"a"} names the variant and then hands "a" to the value callback. The result is the
  // index in names; data reaches the caller only through what the callback stores.
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == Kind::String) {
    auto name = c.read_string();
    if (!name) return std::unexpected(name.error());
    auto v = json::identify_variant(c, {"", names, {}}, *name);
    if (!v) return v;
    // The name is known but its data is missing, as with the bare string "Raw" for a Key, so this
    // is a type error and not an unknown variant.
    if (*v >= first_newtype) {
      return std::unexpected(c.error(json::invalid_type_text("unit variant", "newtype variant")));
    }
    return v;
  }
  if (*k != Kind::Object) {
    if (c.buffered()) return std::unexpected(c.invalid_type("string or map"));
    return std::unexpected(c.error("expected value"));
  }
  // Members are counted in advance only for a buffered value. There, an empty object or one with
  // two members is refused before any of it is consumed.
  if (c.buffered() && c.count_ahead() != 1) {
    return std::unexpected(c.invalid_value(json::kDescribeMap, "map with a single key"));
  }
  if (auto s = c.begin_object(); !s) return std::unexpected(s.error());
  if (!c.buffered()) {
    // The member name is read as a variant identifier: a value of another
    // kind is the wrong type, a character that starts no value (such as "}")
    // is no value at all. Buffered text was validated with string names.
    auto nk = c.peek();
    if (!nk) return std::unexpected(nk.error());
    if (*nk != Kind::String) return std::unexpected(c.invalid_type("variant identifier"));
  }
  bool first = true;
  auto key = c.next_key(first);
  if (!key) return std::unexpected(key.error());
  // next_key gives no key at the end of the object, so an object without a member stops here,
  // before **key is dereferenced.
  if (!*key) return std::unexpected(c.error("expected value"));
  auto v = json::identify_variant(c, {"", names, {}}, **key);
  if (!v) return v;
  if (*v < first_newtype) {
    // A unit variant: null, or when buffered also {}.
    auto vk = c.peek();
    if (!vk) return std::unexpected(vk.error());
    if (*vk == Kind::Null) {
      if (auto s = c.read_null(); !s) return std::unexpected(s.error());
    } else if (c.buffered() && *vk == Kind::Object && c.count_ahead() == 0) {
      if (auto s = c.begin_object(); !s) return std::unexpected(s.error());
      bool f = true;
      // The object is known to be empty, so this call meets its end and not a member. Only a read
      // error matters; the absent key is expected.
      if (auto e = c.next_key(f); !e) return std::unexpected(e.error());
    } else {
      return std::unexpected(c.invalid_type("unit"));
    }
  } else if (auto s = value(*v, c); !s) {
    return std::unexpected(s.error());
  }
  // Closing comes after the data has been read, so a value already stored by the callback does not
  // mean success: the index is returned only if the object also ends properly.
  if (auto s = c.close_object(); !s) return std::unexpected(s.error());
  return v;
}

// One Unicode scalar value, the whole of `s` (valid UTF-8 from the reader).
std::optional<char32_t> single_char(std::string_view s) {
  // An empty string has no first character to measure. Otherwise the first character's byte length
  // must equal the whole size: "é" as one code point has length 2 and size 2 and gives U+00E9,
  // while "ab" has length 1 and size 2 and gives nothing. A letter followed by a separate
  // combining accent is refused too.
  if (s.empty()) return std::nullopt;
  const vyx_common::Utf8Step step = vyx_common::utf8_step(s, 0);
  if (s.size() != step.length) return std::nullopt;
  return vyx_common::utf8_decode(reinterpret_cast<const unsigned char*>(s.data()), step.length);
}

// A float32 coordinate from any JSON number.
Status read_f32(TextCursor& c, float& out) { return json::Codec<float>::read(c, out); }

// ---- per-alternative payloads ------------------------------------------------

template <class A>
concept HasValue = requires(A a) { a.value; };

// A count (machine-size unsigned): "usize" in errors.
Status read_count(TextCursor& c, uint64_t& out) {
  auto v = json::read_unsigned(c, std::numeric_limits<uint64_t>::max(), "usize");
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
Status read_count(TextCursor& c, std::optional<uint64_t>& out) {
  // Null never reaches here: the tag rules take it as the absent count.
  out.emplace();
  return read_count(c, *out);
}

// The values of a tuple variant, with the variant's own texts.
template <class Tuple>
Status read_tuple_variant(TextCursor& c, Tuple& t, const json::EnumInfo& info, size_t v) {
  constexpr size_t n = std::tuple_size_v<Tuple>;
  // The two texts are passed as callables that build them from the variant's index, so that a
  // wrong kind or a wrong number of elements is reported in terms of this variant.
  return json::read_tuple(c, n, [&] { return json::tuple_expecting(info, v); },
                          [&] { return json::tuple_length_expecting(info, v, n); }, [&](size_t i, TextCursor& s) {
                            return [&]<size_t... I>(std::index_sequence<I...>) {
                              Status r;
                              ((i == I ? (void)(r = json::decode(s, std::get<I>(t))) : void()), ...);
                              return r;
                            }(std::make_index_sequence<n>{});
                          });
}

template <class A>
Status read_payload(TextCursor& c, A& a, const json::EnumInfo& info, size_t v) {
  // The order of the branches matters. FsMessage also has a value member and would otherwise reach
  // the generic branch, and Cursor also has a field table but must go through its own codec to
  // accept the array form. The tuple and count branches exist for their error wording.
  if constexpr (std::is_empty_v<A>) {
    return {};  // unit variants never reach a content reader
  } else if constexpr (std::same_as<A, data::FsMessage>) {
    // The FS readers take the concrete source; every TextCursor is one of the two.
    auto r = c.buffered() ? read_fs(static_cast<json::BufferReader&>(c)) : read_fs(static_cast<json::TextReader&>(c));
    if (!r) return std::unexpected(r.error());
    a.value = std::move(*r);
    return {};
  } else if constexpr (std::same_as<A, Cursor>) {
    return json::decode(c, a);
  } else if constexpr (HasFields<A>) {
    return json::read_fields(c, a, StructFields<A>::expecting, StructFields<A>::fields);
  } else if constexpr (std::same_as<A, data::SwitchSidesUuid> || std::same_as<A, data_mouse::MoveTo> ||
                       std::same_as<A, data_mouse::MoveRelative>) {
    return read_tuple_variant(c, a.value, info, v);
  } else if constexpr (std::same_as<A, data::VideoConnCount> || std::same_as<A, data::ControllingSessionCount> ||
                       std::same_as<A, data_portable_service::ConnCount>) {
    return read_count(c, a.value);
  } else {
    // Reached by a type that no branch above claims. A new payload with neither a field table nor
    // a value member fails to compile here with a clear cause.
    static_assert(HasValue<A>);
    return json::decode(c, a.value);
  }
}

template <class V, size_t I>
json::Result<V> read_alternative(TextCursor& c) {
  V out{std::in_place_index<I>};
  if (auto s = read_payload(c, std::get<I>(out), Info<V>::value, I); !s) return std::unexpected(s.error());
  return out;
}

template <class V, size_t I>
json::Result<V> absent_alternative() {
  // Built in place: g++ 12 misreads a moved variant's other alternatives
  // as used uninitialised.
  return json::Result<V>(std::in_place, std::in_place_index<I>);
}

// Maps a variant index known only at run time to a function instantiated for that alternative.
// Tables<Data>::read[4], for example, is read_alternative<Data, 4> and yields a ClickTime. Both
// arrays are built at compile time and have one entry per alternative, so they follow the order of
// V without upkeep.
template <class V>
struct Tables {
  using Read = json::Result<V> (*)(TextCursor&);
  using Absent = json::Result<V> (*)();
  static constexpr size_t n = std::variant_size_v<V>;
  static constexpr auto read = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Read, n>{&read_alternative<V, I>...};
  }(std::make_index_sequence<n>{});
  static constexpr auto absent = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Absent, n>{&absent_alternative<V, I>...};
  }(std::make_index_sequence<n>{});
};

template <class V>
json::Result<V> read_tagged(TextCursor& c) {
  // read_enum works out the variant index and calls one of the two callbacks with it. The index is
  // used unchecked on the tables, so the names in Info<V> must match the alternatives of V in
  // number and order.
  return json::read_enum<V>(
      c, Info<V>::value, [](size_t v, TextCursor& s) { return Tables<V>::read[v](s); },
      [](size_t v) { return Tables<V>::absent[v](); });
}

// ---- writing -----------------------------------------------------------------

template <class A>
void write_payload(json::Writer& w, const A& a) {
  // The counterpart of read_payload, with fewer cases because the count and tuple branches there
  // differ in error texts, not in the form of the data. Unit variants are filtered out by
  // write_tagged.
  if constexpr (HasFields<A>) {
    json::write_fields(w, a, StructFields<A>::fields);
  } else {
    json::encode(w, a.value);
  }
}

template <class V>
void write_tagged(json::Writer& w, const V& v) {
  // The name comes from the index and the content from std::visit, so both describe the same
  // alternative. A ClickTime of 5 becomes {"t":"ClickTime","c":5}; an Authorize has the tag alone.
  json::begin_variant(w, Info<V>::value.variants[v.index()]);
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (!std::is_empty_v<A>) {
          w.key("c");
          write_payload(w, a);
        }
      },
      v);
  json::end_variant(w);
}

}  // namespace
}  // namespace corvane::ipc::messages

namespace vyx_common::json {

Status Codec<Key>::read(TextCursor& c, Key& out) {
  using tactyl::KeyKind;
  // Serves as first_newtype: the names before Layout are unit keys and those from it on carry
  // data. KeyKind and key_names must therefore share one order, with the data-carrying kinds last.
  constexpr size_t layout = static_cast<size_t>(KeyKind::Layout);
  // Stays 0 for a unit key, for which the callback is never called.
  uint32_t data = 0;
  auto v = messages::read_external(c, tactyl::key_names, layout, [&](size_t v, TextCursor& s) -> Status {
    if (v == layout) {
      auto k = s.peek();
      if (!k) return std::unexpected(k.error());
      // The kind is checked before read_string so that the error says a character was expected,
      // not a string.
      if (*k != Kind::String) return std::unexpected(s.invalid_type("a character"));
      auto text = s.read_string();
      if (!text) return std::unexpected(text.error());
      auto ch = messages::single_char(*text);
      if (!ch) return std::unexpected(s.invalid_value(describe_string(*text), "a character"));
      data = *ch;
      return {};
    }
    // Every data-carrying kind other than Layout lands here, which is Raw: a code from 0 to 65535.
    // 65536 is an error and is not wrapped to 0.
    auto n = read_unsigned(s, 0xFFFF, "u16");
    if (!n) return std::unexpected(n.error());
    data = static_cast<uint32_t>(*n);
    return {};
  });
  if (!v) return std::unexpected(v.error());
  out = Key{static_cast<KeyKind>(*v), data};
  return {};
}

void Codec<Key>::write(Writer& w, const Key& k) {
  switch (k.kind) {
    case tactyl::KeyKind::Layout: {
      std::string s;
      vyx_common::append_utf8(s, k.character());
      w.begin_object();
      w.key("Layout");
      w.string(s);
      w.end_object();
      break;
    }
    case tactyl::KeyKind::Raw:
      w.begin_object();
      w.key("Raw");
      w.integer(k.raw_code());
      w.end_object();
      break;
    // All remaining kinds are written as a bare name, and any data would be lost. A new kind that
    // carries data needs a case of its own here and its own handling in read.
    default:
      w.string(tactyl::key_name(k.kind));
  }
}

Status Codec<PointerButton>::read(TextCursor& c, PointerButton& out) {
  // Passing the number of names as first_newtype makes every button a unit variant, so the
  // callback is never called and exists only to satisfy the signature.
  auto v = messages::read_external(c, messages::pointer_button_names, messages::pointer_button_names.size(),
                                   [](size_t, TextCursor&) -> Status { return {}; });
  if (!v) return std::unexpected(v.error());
  out = static_cast<PointerButton>(*v);
  return {};
}

Status Codec<FileResult>::read(TextCursor& c, FileResult& out) {
  // The positions are used below: 0 is the success, 1 the error. With first_newtype 0 both need
  // data, so the bare string "Ok" is refused.
  static constexpr std::string_view names[] = {"Ok", "Err"};
  auto v = messages::read_external(c, names, 0, [&](size_t v, TextCursor& s) -> Status {
    if (v == 0) {
      messages::Bytes b;
      if (auto r = read_bytes(s, b); !r) return r;
      out = std::move(b);
      return {};
    }
    std::string e;
    if (auto r = decode(s, e); !r) return r;
    // Assigning std::unexpected switches the result to its error side, whatever it held before.
    out = std::unexpected(std::move(e));
    return {};
  });
  if (!v) return std::unexpected(v.error());
  // The callback has already filled out, so the index is not needed. If the object fails to close
  // after that, out has changed although an error is returned.
  return {};
}

Status Codec<PrivacyModeState>::read(TextCursor& c, PrivacyModeState& out) {
  // Both callbacks just cast the index, since the states have no content to read. The cast is the
  // inverse of the one in write and depends on the same numbering.
  auto r = read_enum<PrivacyModeState>(
      c, messages::Info<PrivacyModeState>::value,
      [](size_t v, TextCursor&) -> Result<PrivacyModeState> { return static_cast<PrivacyModeState>(v); },
      [](size_t v) -> Result<PrivacyModeState> { return static_cast<PrivacyModeState>(v); });
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}

Status Codec<messages::Cursor>::read(TextCursor& c, messages::Cursor& out) {
  using Fields = messages::StructFields<messages::Cursor>;
  // Shared by both forms below, so i means the same in each: the position in an array and the
  // place in Fields::fields.names. The cases must keep the order x, y, argb, btns, text; the
  // default stands for index 4.
  auto member = [&](size_t i, TextCursor& s) -> Status {
    switch (i) {
      case 0: return messages::read_f32(s, out.x);
      case 1: return messages::read_f32(s, out.y);
      case 2: return decode(s, out.argb);
      case 3: return decode(s, out.btns);
      default: return decode(s, out.text);
    }
  };
  auto k = c.peek();
  if (!k) return std::unexpected(k.error());
  // The array form is [x, y, argb, btns, text]. The 5 here and in the text must follow the number
  // of members when a field is added.
  if (*k == Kind::Array) return read_tuple(c, 5, Fields::expecting, "struct Cursor with 5 elements", member);
  return read_struct(c, Fields::expecting, Fields::fields.names, member);
}

}  // namespace vyx_common::json

namespace corvane::ipc::messages {

void write_data(std::string& out, const Data& message) {
  json::Writer w(out);
  write_tagged(w, message);
}

std::string write_data(const Data& message) {
  std::string out;
  // Reserving up front saves regrowth for messages that fit; a longer one still makes the string
  // grow.
  out.reserve(kMessageTextReserve);
  write_data(out, message);
  return out;
}

json::Result<Data> read_data_from_json(std::string_view text) {
  json::TextReader r(text);
  auto d = read_tagged<Data>(r);
  // One return of d, so the message is built in place.
  if (d) {
    // A message that parsed well is still rejected if finish reports an error on the rest of the
    // text; the value is then replaced by that error. When read_tagged has failed, its own error
    // is kept and finish is not called.
    if (auto s = r.finish(); !s) d = std::unexpected(s.error());
  }
  return d;
}

}  // namespace corvane::ipc::messages
