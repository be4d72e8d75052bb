// Hand-built STUN messages for tests: any type, cookie, id and attributes.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vyx_common/stun.hpp"

namespace vyx_test::stun {

using Bytes = std::vector<uint8_t>;
using vyx_common::stun::TransactionId;

struct Attr {
  uint16_t type;
  Bytes value;
};

// The header and the attributes, each padded to four bytes (the padding is
// not counted in an attribute's length).
inline Bytes message(uint16_t type, const std::vector<Attr>& attrs, const TransactionId& id,
                     uint32_t cookie = vyx_common::stun::kMagicCookie) {
  Bytes out = {uint8_t(type >> 8), uint8_t(type), 0, 0, uint8_t(cookie >> 24), uint8_t(cookie >> 16),
               uint8_t(cookie >> 8), uint8_t(cookie)};
  out.insert(out.end(), id.begin(), id.end());
  for (const auto& a : attrs) {
    out.push_back(uint8_t(a.type >> 8));
    out.push_back(uint8_t(a.type));
    out.push_back(uint8_t(a.value.size() >> 8));
    out.push_back(uint8_t(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    while (out.size() % 4) out.push_back(0);
  }
  size_t body = out.size() - vyx_common::stun::kHeaderSize;
  out[2] = uint8_t(body >> 8);
  out[3] = uint8_t(body);
  return out;
}

// An address attribute's value, XOR-ed with the cookie and id when asked.
inline Bytes address_value(const boost::asio::ip::udp::endpoint& e, bool xored, const TransactionId& id) {
  Bytes key = {0x21, 0x12, 0xa4, 0x42};
  key.insert(key.end(), id.begin(), id.end());
  uint16_t port = e.port() ^ (xored ? 0x2112 : 0);
  Bytes out = {0, uint8_t(e.address().is_v4() ? 1 : 2), uint8_t(port >> 8), uint8_t(port)};
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i) out.push_back(b[i] ^ (xored ? key[i] : 0));
  } else {
    auto b = e.address().to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) out.push_back(b[i] ^ (xored ? key[i] : 0));
  }
  return out;
}

inline TransactionId id_of(const Bytes& request) {
  TransactionId id{};
  if (request.size() >= 20) std::memcpy(id.data(), request.data() + 8, id.size());
  return id;
}

// The Binding success answer to a request, reporting `mapped`.
inline Bytes answer_to(const Bytes& request, const boost::asio::ip::udp::endpoint& mapped) {
  auto id = id_of(request);
  return message(vyx_common::stun::kBindingSuccess,
                 {{vyx_common::stun::kAttrXorMappedAddress, address_value(mapped, true, id)}}, id);
}

}  // namespace vyx_test::stun
