// The envelope codec: a small wire layer (varints, fixed widths, bounded
// regions, a depth counter) and one field list per message, used alike for
// merging, sizing and writing.
#include "vyx_common/rendezvous_envelope.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vyx_common/utf8.hpp"

namespace vyx_common {

namespace {

// The envelope is level 0; members, sub-messages and groups count one level
// each, and a level of 100 or more is refused.
constexpr int kNestingLimit = 100;
// The largest encoding a Protocol Buffers reader accepts.
constexpr size_t kMaxEncodedSize = 0x7FFFFFFF;

// The low three bits of a key. read_key refuses 6 and 7, so code behind it meets just these six.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// ---- Wire layer: reading ----

struct Input {
  const uint8_t* p;
  // End of the region being read, not of the whole input: read_nested pulls it in for the length
  // of a sub-message.
  const uint8_t* end;
  // Open sub-messages and groups together, tested against kNestingLimit before it is raised, which
  // bounds the recursion.
  int depth = 0;
  // Counted over the whole envelope and not reset per list, so the limit holds for all lists
  // together.
  size_t list_elements = 0;
  const char* error = nullptr;

  size_t left() const { return static_cast<size_t>(end - p); }
  // Returns false so that a reader can fail in one statement. The first reason is kept, and
  // parse_rendezvous_envelope tells failure from a normal end by it.
  bool fail(const char* why) {
    if (!error) error = why;
    return false;
  }
};

// A value varint: at most 10 bytes, the tenth at most 1.
bool read_varint64(Input& in, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (in.p == in.end) return in.fail("input ends inside a varint");
    uint8_t b = *in.p++;
    // Nine bytes fill 63 bits, so the tenth has room for one. Refusing more than 1 also refuses a
    // continuation bit there.
    if (i == 9 && b > 1) return in.fail("varint above 64 bits");
    // The lowest seven bits come first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return in.fail("varint longer than 10 bytes");
}

// A key or a string, bytes or unknown-field length: at most 5 bytes, and the
// value within 32 bits.
bool read_varint32(Input& in, uint32_t& out) {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (in.p == in.end) return in.fail("input ends inside a varint");
    uint8_t b = *in.p++;
    // Four bytes fill 28 bits and the fifth may add the top four; larger values are refused
    // instead of being cut to 32 bits.
    if (i == 4 && b > 0x0F) return in.fail("key or length above 32 bits");
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return in.fail("key or length longer than 5 bytes");
}

bool read_key(Input& in, uint32_t& number, uint32_t& wire) {
  uint32_t key;
  if (!read_varint32(in, key)) return false;
  // Key 0x12 is 18: field number 2, wire type 2.
  number = key >> 3;
  wire = key & 7;
  if (number == 0) return in.fail("field number 0");
  if (wire == 6 || wire == 7) return in.fail("invalid wire type");
  return true;
}

// A string, bytes or unknown length-delimited value, still in the input.
bool read_short_region(Input& in, std::span<const uint8_t>& out) {
  uint32_t len;
  if (!read_varint32(in, len)) return false;
  // Compared with the bytes left before the pointer moves, so p cannot pass the end of the region.
  if (len > in.left()) return in.fail("length beyond the enclosing region");
  // A view into the input, not a copy; callers copy out what they keep.
  out = {in.p, len};
  in.p += len;
  return true;
}

bool skip_fixed(Input& in, size_t n) {
  if (in.left() < n) return in.fail("input ends inside a fixed-width value");
  in.p += n;
  return true;
}

// ---- Wire layer: writing ----

constexpr size_t varint_size(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }

// Writes without checking for room, so the buffer must have the size that the sizing pass computed
// for the same message.
struct Output {
  uint8_t* p;
  void varint(uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
  }
  // Widened before the shift, so that a large field number keeps its top bits.
  void key(uint32_t number, uint32_t wire) { varint((static_cast<uint64_t>(number) << 3) | wire); }
  void raw(std::span<const uint8_t> bytes) {
    // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  }
};

// The wire type fits in the three bits left free, so it does not change the length: field 15 takes
// one byte (120), field 16 takes two (128).
constexpr size_t key_size(uint32_t number) { return varint_size(static_cast<uint64_t>(number) << 3); }

// ---- Unknown fields ----

void append_varint(EnvelopeBytes& out, uint64_t v) {
  // The same encoding as Output::varint, but into a growing vector, because the size of the
  // unknown fields is not known while parsing.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void append_key(EnvelopeBytes& out, uint32_t number, uint32_t wire) {
  append_varint(out, (static_cast<uint64_t>(number) << 3) | wire);
}

// Skips a group whose start key was just read, nested groups included, up to
// the end key of the same number.
bool skip_group(Input& in, uint32_t group_number) {
  if (in.depth >= kNestingLimit) return in.fail("nesting too deep");
  // Not lowered again on a failure, since a failure ends the whole parse.
  ++in.depth;
  for (;;) {
    // A group carries no length, so its end key is the sole proper end; one inside a sub-message
    // cannot run past that sub-message.
    if (in.p == in.end) return in.fail("input ends inside a group");
    uint32_t number, wire;
    if (!read_key(in, number, wire)) return false;
    uint64_t ignored;
    std::span<const uint8_t> region;
    switch (wire) {
      // Values in a group are dropped, yet they are still read in full, so a malformed one fails
      // the parse.
      case kVarint:
        if (!read_varint64(in, ignored)) return false;
        break;
      case kFixed64:
        if (!skip_fixed(in, 8)) return false;
        break;
      case kLengthDelimited:
        if (!read_short_region(in, region)) return false;
        break;
      case kFixed32:
        if (!skip_fixed(in, 4)) return false;
        break;
      case kStartGroup:
        if (!skip_group(in, number)) return false;
        break;
      case kEndGroup:
        // After start key 0x0B (field 1), 0x0C closes the group, while 0x14, the end key of field
        // 2, is refused.
        if (number != group_number) return in.fail("end of group does not match its start");
        --in.depth;
        return true;
    }
  }
}

// A field nobody knows: kept with its value (key and varints re-encoded in
// their shortest form), or skipped when it is a group.
bool read_unknown(Input& in, uint32_t number, uint32_t wire, UnknownFields& unknown) {
  // Holds finished wire bytes, keys included, in order of arrival; the write pass copies them as
  // they are.
  auto& out = unknown.encoded;
  switch (wire) {
    case kVarint: {
      uint64_t v;
      if (!read_varint64(in, v)) return false;
      // Appended after the value was read, so a failed read leaves no half field. A value sent as
      // 0x81 0x00 is kept as 0x01.
      append_key(out, number, wire);
      append_varint(out, v);
      return true;
    }
    case kFixed64:
    case kFixed32: {
      size_t n = wire == kFixed64 ? 8 : 4;
      // Taken before skip_fixed moves p past the value.
      const uint8_t* start = in.p;
      if (!skip_fixed(in, n)) return false;
      append_key(out, number, wire);
      out.insert(out.end(), start, start + n);
      return true;
    }
    case kLengthDelimited: {
      std::span<const uint8_t> region;
      if (!read_short_region(in, region)) return false;
      append_key(out, number, wire);
      append_varint(out, region.size());
      out.insert(out.end(), region.begin(), region.end());
      return true;
    }
    case kStartGroup:
      // Nothing is appended, so the group is gone when the envelope is written again.
      return skip_group(in, number);
    // kEndGroup is what remains here; a proper end key is consumed inside skip_group.
    default:
      return in.fail("end of group outside a group");
  }
}

// ---- Field lists ----

template <uint32_t Number, auto Member>
struct Field {
  // An entry holds no data: the number and the member pointer are part of its type, by which
  // try_field and for_each_written choose their overload and know the member at compile time.
  static constexpr uint32_t number = Number;
  static constexpr auto member = Member;
};

// A oneof of two fields: alternative 1 of the variant is field First,
// alternative 2 is field Second.
template <uint32_t First, uint32_t Second, auto Member>
struct Oneof {
  static constexpr uint32_t numbers[2] = {First, Second};
  static constexpr auto member = Member;
};

// Has no general definition, so a message type without a field list fails to compile instead of
// being read or written as empty.
template <class M>
struct Layout;

// The alias M lets the entries name their members as &M::f1 whatever the message type is.
#define VYX_FIELDS(Type, ...)                                   \
  template <>                                                   \
  struct Layout<Type> {                                         \
    using M = Type;                                             \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

// Listed in writing order: ascending numbers, then the oneof.
VYX_FIELDS(TextPair, Field<1, &M::f1>{}, Field<2, &M::f2>{});
VYX_FIELDS(TextValue, Field<1, &M::f1>{});
VYX_FIELDS(Int64Value, Field<1, &M::f1>{});
VYX_FIELDS(RendezvousServerList, Field<1, &M::serial>{}, Field<2, &M::servers>{});
VYX_FIELDS(EnvelopeMember06, Field<1, &M::f1>{}, Field<2, &M::f2>{});
// Number 1 is not listed here, so such a field is kept among the unknown ones.
VYX_FIELDS(EnvelopeMember07, Field<2, &M::f2>{});
VYX_FIELDS(EnvelopeMember08, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{},
           Field<5, &M::f5>{}, Field<6, &M::f6>{}, Field<7, &M::f7>{}, Field<8, &M::f8>{}, Field<9, &M::f9>{},
           Field<10, &M::f10>{});
VYX_FIELDS(EnvelopeMember09, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{},
           Field<5, &M::f5>{}, Field<6, &M::f6>{}, Field<7, &M::f7>{}, Field<8, &M::f8>{}, Field<9, &M::f9>{});
VYX_FIELDS(EnvelopeMember10, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{},
           Field<5, &M::f5>{}, Field<6, &M::f6>{}, Field<7, &M::f7>{});
// Fields 5 and 6 are written after field 11 because the oneof stands last; reading accepts any
// order.
VYX_FIELDS(EnvelopeMember11, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{},
           Field<7, &M::f7>{}, Field<8, &M::f8>{}, Field<9, &M::f9>{}, Field<10, &M::f10>{}, Field<11, &M::f11>{},
           Oneof<5, 6, &M::f5_or_f6>{});
VYX_FIELDS(EnvelopeMember12, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{},
           Field<5, &M::f5>{});
VYX_FIELDS(EnvelopeMember13, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{},
           Field<5, &M::f5>{}, Field<6, &M::f6>{});
VYX_FIELDS(EnvelopeMember15, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{},
           Field<5, &M::f5>{});
VYX_FIELDS(EnvelopeMember16, Field<1, &M::f1>{}, Field<2, &M::f2>{});
VYX_FIELDS(EnvelopeMember18, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{},
           Field<5, &M::f5>{}, Field<6, &M::f6>{}, Field<7, &M::f7>{}, Field<8, &M::f8>{}, Field<9, &M::f9>{},
           Field<10, &M::f10>{});
VYX_FIELDS(EnvelopeMember19, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<6, &M::f6>{},
           Field<7, &M::f7>{}, Field<9, &M::f9>{}, Field<10, &M::f10>{}, Field<11, &M::f11>{},
           Oneof<4, 5, &M::f4_or_f5>{});
VYX_FIELDS(NatProbeQuery, Field<1, &M::serial>{});
VYX_FIELDS(NatProbeAnswer, Field<1, &M::port>{}, Field<2, &M::server_list>{});
VYX_FIELDS(EnvelopeMember22, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{},
           Field<5, &M::f5>{}, Field<6, &M::f6>{}, Field<7, &M::f7>{});
VYX_FIELDS(EnvelopeMember23, Field<1, &M::f1>{}, Field<2, &M::f2>{});
VYX_FIELDS(EnvelopeMember24, Field<1, &M::f1>{});
VYX_FIELDS(EnvelopeMember25, Field<1, &M::f1>{});
VYX_FIELDS(EnvelopeMember27, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{});
VYX_FIELDS(EnvelopeMember28, Field<1, &M::f1>{}, Field<2, &M::f2>{}, Field<3, &M::f3>{}, Field<4, &M::f4>{});

#undef VYX_FIELDS

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// Also true for a bytes field if that is a vector, so both users rule out EnvelopeBytes first and
// treat it as one value.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The wire type a value of this C++ type travels with (each element of a
// list, the value of an optional sub-message).
template <class V>
constexpr uint32_t wire_of() {
  // An optional or a list as a whole falls into the second branch, and try_field asks about the
  // whole member. Such members must therefore hold text, bytes or sub-messages; a list of integers
  // would be written as varints but not recognised on reading.
  if constexpr (std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t> || std::is_same_v<V, bool>) return kVarint;
  else return kLengthDelimited;
}

// ---- Merging ----

template <class M>
bool merge_body(Input& in, M& message);

// One length-delimited sub-message into a fresh value.
template <class T>
bool read_nested(Input& in, T& fresh) {
  if (in.depth >= kNestingLimit) return in.fail("nesting too deep");
  uint64_t len;
  if (!read_varint64(in, len)) return false;
  // Checked before the end is moved, so a sub-message can never reach beyond the region around it.
  if (len > in.left()) return in.fail("length beyond the enclosing region");
  const uint8_t* outer_end = in.end;
  // With the end pulled in, merge_body stops exactly at the end of the sub-message, and a value
  // crossing that point fails.
  in.end = in.p + len;
  ++in.depth;
  bool ok = merge_body(in, fresh);
  --in.depth;
  // On success p stands at the end of the sub-message, so the outer loop goes on with the next
  // key.
  in.end = outer_end;
  return ok;
}

// Reads one value of type V (the wire type already checked).
template <class V>
bool read_value(Input& in, V& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    std::span<const uint8_t> region;
    if (!read_short_region(in, region)) return false;
    std::string_view text(reinterpret_cast<const char*>(region.data()), region.size());
    // One invalid string fails the whole envelope, not just its field.
    if (!valid_utf8(text)) return in.fail("string field is not valid UTF-8");
    out.assign(text);
    return true;
  } else if constexpr (std::is_same_v<V, EnvelopeBytes>) {
    std::span<const uint8_t> region;
    if (!read_short_region(in, region)) return false;
    out.assign(region.begin(), region.end());
    return true;
  } else if constexpr (std::is_same_v<V, int32_t>) {
    uint64_t v;
    if (!read_varint64(in, v)) return false;
    auto s = static_cast<int64_t>(v);
    // A negative number travels sign-extended in ten bytes, so -1 passes. The five bytes FF FF FF
    // FF 0F give 4294967295, which is refused and not read as -1.
    if (s < INT32_MIN || s > INT32_MAX) return in.fail("int32 value out of range");
    out = static_cast<int32_t>(s);
    return true;
  } else if constexpr (std::is_same_v<V, int64_t>) {
    uint64_t v;
    if (!read_varint64(in, v)) return false;
    out = static_cast<int64_t>(v);
    return true;
  } else if constexpr (std::is_same_v<V, bool>) {
    uint64_t v;
    if (!read_varint64(in, v)) return false;
    // Any value but 0 is true, so a 2 on the wire is written back as 1.
    out = v != 0;
    return true;
  } else {
    return read_nested(in, out);
  }
}

// Reads a field of the list into the message: a singular value replaces the
// earlier one (a sub-message as a whole), a repeated one is appended.
template <class V>
bool read_field(Input& in, V& slot) {
  if constexpr (IsOptional<V>::value) {
    // Read into a fresh value first, so a failed read leaves the slot as it was.
    typename V::value_type fresh{};
    if (!read_value(in, fresh)) return false;
    slot = std::move(fresh);
    return true;
  } else if constexpr (IsVector<V>::value && !std::is_same_v<V, EnvelopeBytes>) {
    // Counted before the element is built: an empty sub-message may take two bytes of input but a
    // whole object in memory.
    if (++in.list_elements > kEnvelopeListElementLimit) return in.fail("too many list elements");
    typename V::value_type fresh{};
    if (!read_value(in, fresh)) return false;
    slot.push_back(std::move(fresh));
    return true;
  } else {
    V fresh{};
    if (!read_value(in, fresh)) return false;
    slot = std::move(fresh);
    return true;
  }
}

// No means that nothing was taken from the input, so the next entry or read_unknown can still read
// the value. Failed means that in.error is set.
enum class Match { No, Read, Failed };

template <class M, uint32_t N, auto Member>
Match try_field(Field<N, Member>, Input& in, M& m, uint32_t number, uint32_t wire) {
  using V = std::remove_reference_t<decltype(m.*Member)>;
  if (number != N || wire != wire_of<V>()) return Match::No;
  return read_field(in, m.*Member) ? Match::Read : Match::Failed;
}

template <class M, uint32_t First, uint32_t Second, auto Member>
Match try_field(Oneof<First, Second, Member>, Input& in, M& m, uint32_t number, uint32_t wire) {
  auto& choice = m.*Member;
  using Choice = std::remove_reference_t<decltype(choice)>;
  // The index comes in as a type, so the alternative to build is known at compile time.
  auto take = [&]<size_t I>(std::integral_constant<size_t, I>) {
    std::variant_alternative_t<I, Choice> fresh{};
    if (!read_value(in, fresh)) return Match::Failed;
    // Replaces whichever alternative was set before, so the later of the two fields on the wire
    // wins.
    choice.template emplace<I>(std::move(fresh));
    return Match::Read;
  };
  if (number == First && wire == wire_of<std::variant_alternative_t<1, Choice>>())
    return take(std::integral_constant<size_t, 1>{});
  if (number == Second && wire == wire_of<std::variant_alternative_t<2, Choice>>())
    return take(std::integral_constant<size_t, 2>{});
  return Match::No;
}

template <class M>
bool merge_body(Input& in, M& message) {
  while (in.p != in.end) {
    uint32_t number, wire;
    if (!read_key(in, number, wire)) return false;
    Match match = Match::No;
    // Tries the entries in list order until one does not answer No. Without that test a later
    // entry would set match back to No, and read_unknown would run on a value already consumed.
    std::apply(
        [&](auto... field) {
          ((match == Match::No ? (void)(match = try_field(field, in, message, number, wire)) : (void)0), ...);
        },
        Layout<M>::fields);
    if (match == Match::Failed) return false;
    // A known number with another wire type is unknown too.
    if (match == Match::No && !read_unknown(in, number, wire, message.unknown)) return false;
  }
  return true;
}

template <size_t I>
bool read_member(Input& in, RendezvousEnvelope& envelope) {
  std::variant_alternative_t<I, EnvelopeMember> fresh{};
  if (!read_nested(in, fresh)) return false;
  // A second member in the same envelope replaces the first as a whole.
  envelope.member.template emplace<I>(std::move(fresh));
  return true;
}

using MemberReader = bool (*)(Input&, RendezvousEnvelope&);

template <size_t... I>
constexpr std::array<MemberReader, sizeof...(I)> member_readers(std::index_sequence<I...>) {
  // Alternative 0 of the variant is the empty state, hence the shift by one.
  return {&read_member<I + 1>...};
}

// Indexed by the field number less kFirstMemberField, so the alternatives of EnvelopeMember must
// follow the member field numbers without a gap or a swap; otherwise a body would be read as the
// wrong type.
constexpr auto kMemberReaders = member_readers(std::make_index_sequence<std::variant_size_v<EnvelopeMember> - 1>{});

// ---- Sizing and writing ----

// The body sizes of the member and of every sub-message, in the order the
// write pass meets them: each message is measured once.
using SizeSlots = std::vector<size_t>;

template <class M>
size_t body_size(const M& message, SizeSlots& slots);

// A singular value equal to its default is left out when writing, and a reader gets the same
// default back from the fresh message.
template <class V>
bool is_default(const V& v) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, EnvelopeBytes>) return v.empty();
  else return v == V{};
}

// Size of one value without its key.
template <class V>
size_t value_size(const V& v, SizeSlots& slots) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, EnvelopeBytes>) {
    return varint_size(v.size()) + v.size();
  } else if constexpr (std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t>) {
    // Sign-extended to 64 bits before it is measured, so an int32 of -1 counts ten bytes, matching
    // what write_value puts out.
    return varint_size(static_cast<uint64_t>(static_cast<int64_t>(v)));
  } else if constexpr (std::is_same_v<V, bool>) {
    return 1;
  } else {
    // The slot is taken before the body is measured, so a message stands ahead of its
    // sub-messages: a member with two of them gives member, first, second. It is kept as an index
    // because nested calls may reallocate the vector.
    size_t slot = slots.size();
    slots.push_back(0);
    size_t body = body_size(v, slots);
    slots[slot] = body;
    return varint_size(body) + body;
  }
}

template <class V>
void write_value(const V& v, Output& out, const SizeSlots& slots, size_t& next);

template <class M>
void write_body(const M& message, Output& out, const SizeSlots& slots, size_t& next);

template <class V>
void write_value(const V& v, Output& out, const SizeSlots& slots, size_t& next) {
  if constexpr (std::is_same_v<V, std::string>) {
    out.varint(v.size());
    out.raw({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
  } else if constexpr (std::is_same_v<V, EnvelopeBytes>) {
    out.varint(v.size());
    out.raw(v);
  } else if constexpr (std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t>) {
    out.varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
  } else if constexpr (std::is_same_v<V, bool>) {
    out.varint(v ? 1 : 0);
  } else {
    // A length comes before its body, so it must be known by now. next walks the slots in the
    // order in which value_size filled them, which holds as both passes go through
    // for_each_written.
    out.varint(slots[next++]);
    write_body(v, out, slots, next);
  }
}

// Calls visit(number, value) for every value the field writes, in order.
template <class M, uint32_t N, auto Member, class Visit>
void for_each_written(Field<N, Member>, const M& m, Visit&& visit) {
  // Sizing and writing both decide here what is written, so a value is either counted and written
  // or neither.
  const auto& slot = m.*Member;
  using V = std::remove_cvref_t<decltype(slot)>;
  if constexpr (IsOptional<V>::value) {
    // A sub-message that is present is written even when it is empty, which keeps it apart from an
    // absent one.
    if (slot) visit(N, *slot);
  } else if constexpr (IsVector<V>::value && !std::is_same_v<V, EnvelopeBytes>) {
    // Elements at their default value are written too; leaving them out would shorten the list.
    for (const auto& element : slot) visit(N, element);
  } else {
    if (!is_default(slot)) visit(N, slot);
  }
}

// A set alternative is written even at its default value.
template <class M, uint32_t First, uint32_t Second, auto Member, class Visit>
void for_each_written(Oneof<First, Second, Member>, const M& m, Visit&& visit) {
  const auto& choice = m.*Member;
  if (choice.index() == 1) visit(First, *std::get_if<1>(&choice));
  if (choice.index() == 2) visit(Second, *std::get_if<2>(&choice));
}

template <class M>
size_t body_size(const M& message, SizeSlots& slots) {
  // A message whose one field, number 1, is the integer 300 has the body 08 AC 02: one byte of key
  // and two of value, 3 in all.
  size_t total = 0;
  std::apply(
      [&](auto... field) {
        (for_each_written(field, message,
                          [&](uint32_t number, const auto& v) { total += key_size(number) + value_size(v, slots); }),
         ...);
      },
      Layout<M>::fields);
  return total + message.unknown.encoded.size();
}

template <class M>
void write_body(const M& message, Output& out, const SizeSlots& slots, size_t& next) {
  std::apply(
      [&](auto... field) {
        (for_each_written(field, message,
                          [&](uint32_t number, const auto& v) {
                            out.key(number, wire_of<std::remove_cvref_t<decltype(v)>>());
                            write_value(v, out, slots, next);
                          }),
         ...);
      },
      Layout<M>::fields);
  // Unknown fields go behind the known ones, so reading and writing a message may change the order
  // of its fields.
  out.raw(message.unknown.encoded);
}

}  // namespace

std::expected<RendezvousEnvelope, EnvelopeError> parse_rendezvous_envelope(std::span<const uint8_t> bytes) {
  RendezvousEnvelope envelope;
  Input in{bytes.data(), bytes.data() + bytes.size()};
  // Empty input skips the loop and gives an envelope without a member, which is not an error.
  while (in.p != in.end) {
    uint32_t number, wire;
    if (!read_key(in, number, wire)) break;
    bool ok;
    // A member number with another wire type is kept as an unknown field.
    if (wire == kLengthDelimited && number >= kFirstMemberField && number <= kLastMemberField)
      ok = kMemberReaders[number - kFirstMemberField](in, envelope);
    else
      ok = read_unknown(in, number, wire, envelope.unknown);
    if (!ok) break;
  }
  // Each failing reader sets the error, so the breaks above need no result of their own.
  if (in.error) return std::unexpected(EnvelopeError{in.error});
  return envelope;
}

std::expected<EnvelopeBytes, EnvelopeError> write_rendezvous_envelope(const RendezvousEnvelope& envelope) {
  SizeSlots slots;
  size_t total = envelope.unknown.encoded.size();
  int field = envelope.member_field();
  std::visit(
      [&](const auto& member) {
        // Without a member there is no key and no slot, and just the unknown fields are written.
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(member)>, std::monostate>)
          total += key_size(static_cast<uint32_t>(field)) + value_size(member, slots);
      },
      envelope.member);
  // Tested before the buffer is allocated.
  if (total > kMaxEncodedSize) return std::unexpected(EnvelopeError{"envelope larger than 2 GiB"});

  // Exactly the measured size: the write pass neither checks nor trims it, so the envelope must
  // not change between the two passes.
  EnvelopeBytes bytes(total);
  Output out{bytes.data()};
  size_t next = 0;
  std::visit(
      [&](const auto& member) {
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(member)>, std::monostate>) {
          // The same key that the sizing pass counted; write_value then takes the member's length
          // from the first slot.
          out.key(static_cast<uint32_t>(field), kLengthDelimited);
          write_value(member, out, slots, next);
        }
      },
      envelope.member);
  out.raw(envelope.unknown.encoded);
  return bytes;
}

}  // namespace vyx_common
