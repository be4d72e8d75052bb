// The rendezvous envelope: the one Protocol Buffers message a message stream
// carries, one per frame or WebSocket message. It holds at most one of 23
// member messages, at the length-delimited fields 6 to 28, and keeps every
// other field it reads as an unknown field.
//
// Our own codec, not a general Protocol Buffers runtime, because its rules
// differ: a second member, or a second occurrence of a singular sub-message,
// replaces the first instead of merging into it; an int32 outside the 32-bit
// range is an error, not truncated; groups are skipped and dropped; the oneof
// fields of members 11 and 19 are written after the other fields; keys and
// string lengths are at most 5 bytes and 32 bits; nesting is limited to 100
// levels (the envelope is level 0; every member, sub-message and group is one
// level deeper); one envelope builds at most kEnvelopeListElementLimit list
// elements.
//
// Fields the system never reads have numbers but no names: `fN` is field N.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vyx_common {

using EnvelopeBytes = std::vector<uint8_t>;

// Fields a message read but does not know, in their order of arrival, kept as
// their encoded bytes (key, then value) in one buffer: no object per field.
// Groups are not kept.
struct UnknownFields {
  EnvelopeBytes encoded;
  bool operator==(const UnknownFields&) const = default;
};

struct TextPair {
  std::string f1, f2;
  UnknownFields unknown;
  bool operator==(const TextPair&) const = default;
};

struct TextValue {
  std::string f1;
  UnknownFields unknown;
  bool operator==(const TextValue&) const = default;
};

struct Int64Value {
  int64_t f1 = 0;
  UnknownFields unknown;
  bool operator==(const Int64Value&) const = default;
};

struct RendezvousServerList {
  int32_t serial = 0;
  std::vector<std::string> servers;
  UnknownFields unknown;
  bool operator==(const RendezvousServerList&) const = default;
};

struct EnvelopeMember06 {
  std::string f1;
  int32_t f2 = 0;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember06&) const = default;
};

struct EnvelopeMember07 {
  bool f2 = false;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember07&) const = default;
};

struct EnvelopeMember08 {
  std::string f1;
  int32_t f2 = 0;
  std::string f3;
  int32_t f4 = 0;
  std::string f5, f6;
  int32_t f7 = 0;
  bool f8 = false;
  int32_t f9 = 0;
  EnvelopeBytes f10;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember08&) const = default;
};

struct EnvelopeMember09 {
  EnvelopeBytes f1;
  std::string f2;
  int32_t f3 = 0, f4 = 0;
  bool f5 = false;
  int32_t f6 = 0;
  EnvelopeBytes f7;
  std::optional<Int64Value> f8;
  std::optional<TextValue> f9;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember09&) const = default;
};

struct EnvelopeMember10 {
  EnvelopeBytes f1;
  std::string f2, f3;
  int32_t f4 = 0;
  std::string f5;
  int32_t f6 = 0;
  EnvelopeBytes f7;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember10&) const = default;
};

struct EnvelopeMember11 {
  EnvelopeBytes f1, f2;
  int32_t f3 = 0;
  std::string f4, f7;
  int32_t f8 = 0;
  bool f9 = false;
  int32_t f10 = 0;
  EnvelopeBytes f11;
  // Oneof: field 5 (int32) or field 6 (bool).
  std::variant<std::monostate, int32_t, bool> f5_or_f6;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember11&) const = default;
};

struct EnvelopeMember12 {
  EnvelopeBytes f1;
  std::string f2;
  EnvelopeBytes f3;
  std::optional<Int64Value> f4;
  std::optional<TextValue> f5;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember12&) const = default;
};

struct EnvelopeMember13 {
  EnvelopeBytes f1, f2;
  std::string f3, f4, f5;
  EnvelopeBytes f6;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember13&) const = default;
};

struct EnvelopeMember15 {
  std::string f1;
  EnvelopeBytes f2, f3;
  std::string f4;
  bool f5 = false;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember15&) const = default;
};

struct EnvelopeMember16 {
  int32_t f1 = 0, f2 = 0;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember16&) const = default;
};

struct EnvelopeMember18 {
  std::string f1, f2;
  EnvelopeBytes f3;
  std::string f4;
  bool f5 = false;
  std::string f6;
  int32_t f7 = 0;
  std::string f8;
  std::optional<Int64Value> f9;
  std::optional<TextValue> f10;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember18&) const = default;
};

struct EnvelopeMember19 {
  EnvelopeBytes f1;
  std::string f2, f3, f6, f7;
  int32_t f9 = 0;
  EnvelopeBytes f10;
  int32_t f11 = 0;
  // Oneof: field 4 (string) or field 5 (bytes).
  std::variant<std::monostate, std::string, EnvelopeBytes> f4_or_f5;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember19&) const = default;
};

struct NatProbeQuery {
  int32_t serial = 0;
  UnknownFields unknown;
  bool operator==(const NatProbeQuery&) const = default;
};

struct NatProbeAnswer {
  int32_t port = 0;
  std::optional<RendezvousServerList> server_list;
  UnknownFields unknown;
  bool operator==(const NatProbeAnswer&) const = default;
};

struct EnvelopeMember22 {
  std::string f1, f2, f3, f4, f5, f6, f7;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember22&) const = default;
};

struct EnvelopeMember23 {
  std::string f1;
  std::vector<std::string> f2;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember23&) const = default;
};

struct EnvelopeMember24 {
  EnvelopeBytes f1;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember24&) const = default;
};

struct EnvelopeMember25 {
  std::vector<EnvelopeBytes> f1;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember25&) const = default;
};

struct EnvelopeMember27 {
  std::string f1, f2;
  std::vector<TextPair> f3;
  EnvelopeBytes f4;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember27&) const = default;
};

struct EnvelopeMember28 {
  int32_t f1 = 0;
  std::vector<TextPair> f2;
  EnvelopeBytes f3;
  std::string f4;
  UnknownFields unknown;
  bool operator==(const EnvelopeMember28&) const = default;
};

// The member slot: alternative i (1 to 23) is the member of envelope field
// i + 5. Fields 17 and 26 are both TextValue, so a member is reached by its
// field number, never by its type.
using EnvelopeMember = std::variant<std::monostate,
                                    EnvelopeMember06, EnvelopeMember07, EnvelopeMember08, EnvelopeMember09,
                                    EnvelopeMember10, EnvelopeMember11, EnvelopeMember12, EnvelopeMember13,
                                    RendezvousServerList, EnvelopeMember15, EnvelopeMember16, TextValue,
                                    EnvelopeMember18, EnvelopeMember19, NatProbeQuery, NatProbeAnswer,
                                    EnvelopeMember22, EnvelopeMember23, EnvelopeMember24, EnvelopeMember25,
                                    TextValue, EnvelopeMember27, EnvelopeMember28>;

inline constexpr int kFirstMemberField = 6;
inline constexpr int kLastMemberField = 28;
inline constexpr int kNatProbeQueryField = 20;
inline constexpr int kNatProbeAnswerField = 21;
// Replies holding this member are passed over by read_message_within.
inline constexpr int kSkippedReplyField = 25;

template <int Field>
  requires(Field >= kFirstMemberField && Field <= kLastMemberField)
using EnvelopeMemberAt = std::variant_alternative_t<Field - kFirstMemberField + 1, EnvelopeMember>;

struct RendezvousEnvelope {
  EnvelopeMember member;
  UnknownFields unknown;

  // The field number of the member held, 0 when none.
  int member_field() const { return member.index() == 0 ? 0 : static_cast<int>(member.index()) + kFirstMemberField - 1; }

  // Replaces whatever member is held.
  template <int Field>
  EnvelopeMemberAt<Field>& set(EnvelopeMemberAt<Field> value) {
    return member.template emplace<Field - kFirstMemberField + 1>(std::move(value));
  }
  // The member of that field, or nullptr when another (or none) is held.
  template <int Field>
  const EnvelopeMemberAt<Field>* get() const {
    return std::get_if<Field - kFirstMemberField + 1>(&member);
  }
  template <int Field>
  EnvelopeMemberAt<Field>* get() {
    return std::get_if<Field - kFirstMemberField + 1>(&member);
  }

  bool operator==(const RendezvousEnvelope&) const = default;
};

// The reason a parse or write failed; only for diagnostics (the streams drop
// parse errors without showing them).
struct EnvelopeError {
  std::string message;
};

// The most list elements (repeated texts, byte strings and TextPairs) one
// parse builds, counted over the whole envelope, members later replaced
// included. An element costs us up to 88 bytes however little it took on the
// wire (an empty entry takes two), so a frame of empty entries would cost 45
// times its size. With this bound the lists of one envelope take under 9 MiB
// of element objects (vector growth included) whatever the frame size, and
// the rest of what a parse keeps (texts, byte strings, unknown fields) grows
// with the input's own bytes. The lists the service reads hold a few names.
inline constexpr size_t kEnvelopeListElementLimit = 65536;

// Reads one envelope from the whole of `bytes`. Any malformed input (see the
// rules above), or more list elements than kEnvelopeListElementLimit, is an
// error and nothing of it is returned.
std::expected<RendezvousEnvelope, EnvelopeError> parse_rendezvous_envelope(std::span<const uint8_t> bytes);

// The envelope's encoding: the member (key, length, body with fields in
// ascending number, defaults omitted, oneofs last, unknown fields last), then
// the envelope's unknown fields. An empty envelope is zero bytes. The only
// error is an encoding of more than 0x7FFFFFFF bytes.
std::expected<EnvelopeBytes, EnvelopeError> write_rendezvous_envelope(const RendezvousEnvelope& envelope);

}  // namespace vyx_common
