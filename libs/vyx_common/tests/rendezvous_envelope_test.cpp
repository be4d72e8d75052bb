// Envelope values against their bytes. The byte-level table of the codec
// (replacement, write order, unknown fields, refused input, varint limits)
// is tests/tools/envelope_cases.txt, run through envelope_tool.
#include "vyx_common/rendezvous_envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyx_common {
namespace {

// Turns pairs of hex digits into bytes and skips spaces wherever they stand. Digits must be
// lowercase, since letters are measured from 'a' and nothing is validated; a last digit without a
// partner is dropped.
EnvelopeBytes hex(std::string_view text) {
  EnvelopeBytes out;
  // -1 means that no first digit is waiting. For "a2", `high` becomes 10, then 10 << 4 | 2 gives
  // 0xa2 and the state is reset.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int d = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) high = d;
    else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  return out;
}

// A failed write is recorded as a test failure and yields empty bytes, so the caller's comparison
// still runs. The error is read only when the check fails, as a successful result holds none.
EnvelopeBytes written(const RendezvousEnvelope& e) {
  auto bytes = write_rendezvous_envelope(e);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes ? *bytes : EnvelopeBytes{};
}

RendezvousEnvelope parsed(std::string_view text) {
  auto e = parse_rendezvous_envelope(hex(text));
  EXPECT_TRUE(e) << e.error().message;
  return e ? std::move(*e) : RendezvousEnvelope{};
}

RendezvousEnvelope nat_answer(int32_t port, int32_t serial, std::vector<std::string> servers) {
  RendezvousEnvelope e;
  e.set<kNatProbeAnswerField>(NatProbeAnswer{port, RendezvousServerList{serial, std::move(servers), {}}, {}});
  return e;
}

TEST(RendezvousEnvelope, WorkedExamplesInBothDirections) {
  struct Case {
    const char* label;
    RendezvousEnvelope value;
    const char* bytes;
  };
  RendezvousEnvelope query3, query0, minus_one, nothing;
  query3.set<kNatProbeQueryField>({3, {}});
  query0.set<kNatProbeQueryField>({});
  minus_one.set<16>({-1, 0, {}});
  // Worked key: a2 01 is the varint 0x22 + (1 << 7) = 162, which is field 20 with wire type 2;
  // then come length 2 and field 1 = 3. Port 4000 is a0 1f, that is 32 + 31 * 128. A negative
  // int32 is sign-extended to 64 bits and takes ten varint bytes, hence length 0b with its key.
  Case cases[] = {
      {"NatProbeQuery serial 3", std::move(query3), "a2 01 02 08 03"},
      {"NatProbeQuery serial 0", std::move(query0), "a2 01 00"},
      {"NatProbeAnswer port 4000", nat_answer(4000, 5, {"a.b"}), "aa 01 0c 08 a0 1f 12 07 08 05 12 03 61 2e 62"},
      {"NatProbeAnswer port 40000", nat_answer(40000, 2, {"a", "b"}),
       "aa 01 0e 08 c0 b8 02 12 08 08 02 12 01 61 12 01 62"},
      {"int32 field 1 holding -1", std::move(minus_one), "82 01 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"no member", std::move(nothing), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(written(c.value), hex(c.bytes));
    EXPECT_EQ(parsed(c.bytes), c.value);
  }
}

TEST(RendezvousEnvelope, MembersAreReachedByFieldNumber) {
  auto e = parsed("d2 01 03 0a 01 61");
  EXPECT_EQ(e.member_field(), 26);
  EXPECT_EQ(e.get<17>(), nullptr);
  ASSERT_NE(e.get<26>(), nullptr);
  EXPECT_EQ(e.get<26>()->f1, "a");

  RendezvousEnvelope other;
  // The same payload under field 17 instead of 26: only the key differs, d2 01 against 8a 01, and
  // that is enough to make the envelopes unequal.
  other.set<17>({"a", {}});
  EXPECT_EQ(written(other), hex("8a 01 03 0a 01 61"));
  EXPECT_NE(other, e);
}

TEST(RendezvousEnvelope, KnownNumberWithAnotherWireTypeKeepsTheFieldAndAnUnknownEntry) {
  // 08 05 is field 1 as a varint, while f1 is text and needs wire type 2. The entry goes to
  // `unknown` with key and value, and f1 keeps its default.
  auto e = parsed("8a 01 02 08 05");
  const TextValue* text = e.get<17>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->f1, "");
  EXPECT_EQ(text->unknown.encoded, hex("08 05"));
}

TEST(RendezvousEnvelope, LaterSubMessagesReplaceEarlierOnesWhole) {
  // The first list has serial 1 and one empty server, the second only "bb". Merging them would
  // give serial 1 and two servers; replacement leaves serial 0 and "bb" alone.
  auto e = parsed("aa 01 0c 12 04 08 01 12 00 12 04 12 02 62 62");
  const NatProbeAnswer* answer = e.get<kNatProbeAnswerField>();
  ASSERT_NE(answer, nullptr);
  ASSERT_TRUE(answer->server_list);
  EXPECT_EQ(answer->server_list->serial, 0);
  EXPECT_EQ(answer->server_list->servers, std::vector<std::string>{"bb"});
}

TEST(RendezvousEnvelope, OneofAlternativeIsWrittenEvenAtItsDefault) {
  RendezvousEnvelope set_to_zero, unset;
  // Alternative 1 is field 5, written as 28 00 although its value is zero. A plain field at zero
  // is left out, as the serial 0 example above shows, so the chosen alternative itself has to
  // count as presence.
  set_to_zero.set<11>({}).f5_or_f6.emplace<1>(0);
  unset.set<11>({});
  EXPECT_EQ(written(set_to_zero), hex("5a 02 28 00"));
  EXPECT_EQ(written(unset), hex("5a 00"));

  RendezvousEnvelope empty_text;
  empty_text.set<19>({}).f4_or_f5.emplace<1>("");
  EXPECT_EQ(written(empty_text), hex("9a 01 02 22 00"));
}

// Groups nest one level each below the envelope (level 0); level 100 is
// refused.
TEST(RendezvousEnvelope, NestingLimitCountsGroupsMembersAndSubMessages) {
  // 0b opens a group with field number 1 and 0c closes it, so each level costs two bytes.
  auto groups = [](int depth, std::string inside = "") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "0b ";
    s += inside;
    for (int i = 0; i < depth; ++i) s += " 0c";
    return hex(s);
  };
  EXPECT_TRUE(parse_rendezvous_envelope(groups(100)));
  EXPECT_FALSE(parse_rendezvous_envelope(groups(101)));

  // Inside a member (level 1): 99 nested groups reach level 100.
  auto in_member = [&](int depth) {
    EnvelopeBytes body = groups(depth);
    EnvelopeBytes out = hex("a2 01");
    size_t n = body.size();
    // Varint length, low seven bits first; the cast drops the higher bits. 99 groups are 198
    // bytes, written as c6 01.
    while (n >= 0x80) {
      out.push_back(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // The member takes one level itself, so one group fewer fits than at the top: 99 instead of 100.
  EXPECT_TRUE(parse_rendezvous_envelope(in_member(99)));
  EXPECT_FALSE(parse_rendezvous_envelope(in_member(100)));
}

// The member field whose key is `key`, holding `body`.
EnvelopeBytes member(std::string_view key, const EnvelopeBytes& body) {
  EnvelopeBytes out = hex(key);
  // Tests for the end after pushing, so an empty body still gets its length byte 00. A body of 300
  // bytes gives ac 02.
  for (size_t n = body.size();; n >>= 7) {
    out.push_back(static_cast<uint8_t>(n < 0x80 ? n : (n & 0x7F) | 0x80));
    if (n < 0x80) break;
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `count` empty entries of a list field: its key, then length 0.
EnvelopeBytes empty_entries(uint8_t key, size_t count) {
  EnvelopeBytes out;
  out.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), {key, 0x00});
  return out;
}

TEST(RendezvousEnvelope, ListElementsOfOneEnvelopeAreBounded) {
  struct Case {
    const char* what;
    const char* member_key;
    uint8_t entry_key;
  } cases[] = {
      {"member 25, byte strings", "ca 01", 0x0a}, {"member 27, TextPairs", "da 01", 0x1a},
      {"member 28, TextPairs", "e2 01", 0x12},    {"member 23, texts", "ba 01", 0x12},
      {"member 14, server names", "72", 0x12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto at_limit = member(c.member_key, empty_entries(c.entry_key, kEnvelopeListElementLimit));
    auto e = parse_rendezvous_envelope(at_limit);
    ASSERT_TRUE(e) << e.error().message;
    // Equal bytes show that empty elements are kept and written back, not dropped.
    EXPECT_EQ(written(*e), at_limit);
    for (size_t count : {kEnvelopeListElementLimit + 1, size_t{8} << 20 /* 16 MiB of entries */}) {
      auto over = parse_rendezvous_envelope(member(c.member_key, empty_entries(c.entry_key, count)));
      ASSERT_FALSE(over) << count;
      EXPECT_EQ(over.error().message, "too many list elements");
    }
  }
  // Counted over the envelope: a member replaced by a later one still counts.
  auto first = member("da 01", empty_entries(0x1a, kEnvelopeListElementLimit / 2));
  // Each member is within the limit alone, but together they exceed an even limit by one: with
  // 1000 it would be 500 + 501.
  auto second = member("e2 01", empty_entries(0x12, kEnvelopeListElementLimit / 2 + 1));
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_FALSE(parse_rendezvous_envelope(first));
}

TEST(RendezvousEnvelope, UnknownFieldsKeepTheirBytesNotAnObjectEach) {
  // Ten thousand unknown varints: one buffer holding exactly their bytes.
  std::string text;
  // 30 01 is field 6 holding varint 1, two bytes each time, hence 20000 bytes below. Field number
  // 0 stands for no member.
  for (int i = 0; i < 10000; ++i) text += "30 01 ";
  auto e = parsed(text);
  EXPECT_EQ(e.member_field(), 0);
  EXPECT_EQ(e.unknown.encoded.size(), 20000u);
  EXPECT_EQ(written(e), hex(text));
}

}  // namespace
}  // namespace vyx_common
