// The STUN Binding codec and the query's rules for which datagrams count.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <vector>

#include "vyx_test/stun_messages.hpp"
#include "vyx_common/stun.hpp"

namespace vyx_common::stun {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

// Fixed id, so that the expected request bytes can be written out in full; the query tests take
// the id from each received request instead.
const TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The defaults make a datagram that belongs to kId and carries the right cookie, so a case names
// an id or a cookie only where it is meant to be wrong.
Bytes message(uint16_t type, const std::vector<vyx_test::stun::Attr>& attrs, const TransactionId& id = kId,
              uint32_t cookie = kMagicCookie) {
  return vyx_test::stun::message(type, attrs, id, cookie);
}
// The id matters only for a XORed IPv6 address, whose mask is the cookie followed by the
// transaction id; an IPv4 address is masked with the cookie alone.
Bytes address_value(const udp::endpoint& e, bool xored, const TransactionId& id = kId) {
  return vyx_test::stun::address_value(e, xored, id);
}

// These addresses come from ranges reserved for documentation. kV6Other stands in datagrams or
// attributes that have to be passed over, so getting it back shows that the wrong one was used.
const udp::endpoint kV6(asio::ip::make_address("2001:db8::7"), 40000);
const udp::endpoint kV6Other(asio::ip::make_address("2001:db8::9"), 40001);
const udp::endpoint kV4(asio::ip::make_address("198.51.100.4"), 5000);

// The 20 bytes are type 0x0001, body length 0, the cookie 0x2112A442 in network order and the 12
// id bytes as given.
TEST(StunCodec, BindingRequestIsTheBareHeaderWithCookieAndId) {
  auto req = binding_request(kId);
  Bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  EXPECT_NE(new_transaction_id(), new_transaction_id());
}

TEST(StunCodec, MappedAddressOfAnAnswer) {
  const Bytes software = {'c', 'o', 't', 'u', 'r'};  // five bytes, padded to eight
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<udp::endpoint> want;
  };
  // Refused rows mostly break one thing in an otherwise good message. An address value is four
  // bytes plus the address, with the family in its second byte: family 2 needs 20 bytes, so the
  // eight-byte value is too short, and family 3 is unknown. The wrong cookie differs from the
  // right one in its last bit. In the padding row the parser has to step over eight bytes for a
  // length of five, or it would read the next attribute header out of the padding.
  const Case cases[] = {
      {"XOR-MAPPED IPv6", message(kBindingSuccess, {{kAttrXorMappedAddress, address_value(kV6, true)}}), kV6},
      {"XOR-MAPPED IPv4", message(kBindingSuccess, {{kAttrXorMappedAddress, address_value(kV4, true)}}), kV4},
      {"MAPPED only", message(kBindingSuccess, {{kAttrMappedAddress, address_value(kV6, false)}}), kV6},
      {"XOR-MAPPED wins over an earlier MAPPED",
       message(kBindingSuccess, {{kAttrMappedAddress, address_value(kV6Other, false)},
                                 {kAttrXorMappedAddress, address_value(kV6, true)}}),
       kV6},
      {"unknown attributes skipped with their padding",
       message(kBindingSuccess, {{0x8022, software}, {0x802b, address_value(kV6Other, false)},
                                 {kAttrXorMappedAddress, address_value(kV6, true)}}),
       kV6},
      {"no mapped address", message(kBindingSuccess, {{0x8022, software}}), std::nullopt},
      {"unknown family", message(kBindingSuccess, {{kAttrXorMappedAddress, {0, 3, 0, 0, 1, 2, 3, 4}}}),
       std::nullopt},
      {"IPv6 family with an IPv4-sized value",
       message(kBindingSuccess, {{kAttrXorMappedAddress, {0, 2, 0, 0, 1, 2, 3, 4}}}), std::nullopt},
      {"a request, not an answer", message(kBindingRequest, {{kAttrXorMappedAddress, address_value(kV6, true)}}),
       std::nullopt},
      {"an error response", message(0x0111, {{kAttrXorMappedAddress, address_value(kV6, true)}}), std::nullopt},
      {"another transaction id",
       message(kBindingSuccess, {{kAttrXorMappedAddress, address_value(kV6, true, {9})}}, {9}), std::nullopt},
      {"no magic cookie",
       message(kBindingSuccess, {{kAttrXorMappedAddress, address_value(kV6, true)}}, kId, 0x2112a443),
       std::nullopt},
      {"shorter than a header", Bytes(19, 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_binding_success(c.datagram, kId), c.want) << c.what;
}

// The good datagram has 44 bytes: a 20-byte header announcing a body of 24, made of a 4-byte
// attribute header and a 20-byte value. Each copy breaks the agreement between these lengths in
// one way.
TEST(StunCodec, LengthsThatDoNotFitAreRefused) {
  auto good = message(kBindingSuccess, {{kAttrXorMappedAddress, address_value(kV6, true)}});
  // Must pass first, so that the refusals below can only come from the changed bytes.
  ASSERT_TRUE(parse_binding_success(good, kId));

  auto longer_than_sent = good;
  // Announces 28 body bytes where 24 follow; the next copy is the reverse, 24 announced and 28
  // present.
  longer_than_sent[3] += 4;
  auto trailing_bytes = good;
  trailing_bytes.insert(trailing_bytes.end(), {0, 0, 0, 0});
  auto attribute_overruns = good;
  // This is the low byte of the first attribute's length, so the attribute claims 40 bytes with 20
  // left.
  attribute_overruns[kHeaderSize + 3] = 40;
  auto odd_body_length = good;
  odd_body_length.pop_back();
  // Header and datagram agree on 23 bytes here, but the attribute still claims 20 with only 19
  // left.
  odd_body_length[3] -= 1;
  for (const auto* bad : {&longer_than_sent, &trailing_bytes, &attribute_overruns, &odd_body_length})
    EXPECT_FALSE(parse_binding_success(*bad, kId));
}

// A query against a fake server on ::1 run on the same io_context: the fake
// answers each request through `reply`, which may send any datagrams.
struct QueryRun {
  // Declared first because both sockets are built on it and have to be destroyed before it.
  asio::io_context ctx{1};
  udp::socket server{ctx, udp::endpoint(asio::ip::address_v6::loopback(), 0)};
  // Same address as the server but another port, for answers that come from the wrong place.
  udp::socket other{ctx, udp::endpoint(asio::ip::address_v6::loopback(), 0)};
  std::vector<Bytes> requests;
  // Left empty, it makes a silent server that still records requests.
  std::function<void(const Bytes& request, const udp::endpoint& from)> reply;
  // Empty until the query completes; the inner value is then an endpoint or the error text.
  std::optional<std::expected<udp::endpoint, std::string>> result;

  // Runs until drain_and_close() closes the socket, which fails the pending receive. A request is
  // stored before `reply` is called, so inside `reply` requests.size() is 1 for the first one.
  asio::awaitable<void> serve() {
    std::array<uint8_t, 1500> buf;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = co_await server.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      requests.emplace_back(buf.begin(), buf.begin() + n);
      if (reply) reply(requests.back(), from);
    }
  }

  void run(Timing timing) {
    udp::socket client(ctx, udp::endpoint(asio::ip::address_v6::any(), 0));
    auto io = std::make_shared<QuerySocket>(std::move(client));
    asio::co_spawn(ctx, serve(), asio::detached);
    asio::co_spawn(ctx, binding_query(io, server.local_endpoint(), timing),
                   [this](std::exception_ptr, std::expected<udp::endpoint, std::string> r) {
                     result = std::move(r);
                     drain_and_close();
                   });
    // Returns once no work is left, which needs both the query and serve() to end; the completion
    // handler sees to the second by closing the server.
    ctx.run();
  }

  // Requests already delivered but not yet read still count.
  void drain_and_close() {
    // Without this the loop below would block on an empty queue; now the first would-block error
    // ends it.
    server.non_blocking(true);
    std::array<uint8_t, 1500> buf;
    udp::endpoint from;
    boost::system::error_code ec;
    for (size_t n; (n = server.receive_from(asio::buffer(buf), from, 0, ec)), !ec;)
      requests.emplace_back(buf.begin(), buf.begin() + n);
    server.close();
  }

  TransactionId id_of(const Bytes& request) { return vyx_test::stun::id_of(request); }
};

// The first request gets four unusable datagrams and the second a good one, so success needs all
// four dropped without ending the query.
TEST(StunQuery, OnlyAValidAnswerFromTheServersAddressAndPortCounts) {
  QueryRun q;
  q.reply = [&](const Bytes& request, const udp::endpoint& from) {
    auto id = q.id_of(request);
    auto answer = [&](const udp::endpoint& e) {
      return message(kBindingSuccess, {{kAttrXorMappedAddress, address_value(e, true, id)}}, id);
    };
    if (q.requests.size() == 1) {
      // All of these are dropped; the query keeps waiting and resends.
      q.other.send_to(asio::buffer(answer(kV6Other)), from);
      // Right sender, foreign id. The next two have the right id, but one is an error response and
      // the other a success without an address.
      q.server.send_to(asio::buffer(message(kBindingSuccess, {{kAttrXorMappedAddress, address_value(kV6Other, true, {7})}}, {7})), from);
      q.server.send_to(asio::buffer(message(0x0111, {{kAttrXorMappedAddress, address_value(kV6Other, true, id)}}, id)), from);
      q.server.send_to(asio::buffer(message(kBindingSuccess, {{0x8022, {'x'}}}, id)), from);
    } else {
      q.server.send_to(asio::buffer(answer(kV6)), from);
    }
  };
  // The deadline is far beyond the 200 ms resend interval, so the second request comes from the
  // interval and not from a deadline running out.
  q.run({std::chrono::milliseconds(200), std::chrono::milliseconds(60000)});
  ASSERT_TRUE(q.result && *q.result) << (q.result ? q.result->error() : "no result");
  EXPECT_EQ(**q.result, kV6);
  ASSERT_EQ(q.requests.size(), 2u);
  EXPECT_EQ(q.requests[0], q.requests[1]) << "a resend carries the same transaction id";
}

TEST(StunQuery, SilenceGivesOneRequestPerIntervalThenTheDeadline) {
  QueryRun q;
  q.run({std::chrono::milliseconds(30), std::chrono::milliseconds(300)});
  ASSERT_TRUE(q.result);
  EXPECT_EQ(*q.result, std::unexpected(std::string("deadline has elapsed")));
  // Requests go out at 0, 30, 60 and so on up to 270 ms, which makes ten; at 300 ms the deadline
  // ends the query before an eleventh.
  ASSERT_EQ(q.requests.size(), 10u);
  for (const auto& r : q.requests) EXPECT_EQ(r, q.requests[0]);
  EXPECT_EQ(q.requests[0].size(), kHeaderSize);
}

}  // namespace
}  // namespace vyx_common::stun
