/*
 * Turns the list of trusted devices into JSON and back, and drops expired entries from it. Reading
 * is strict, unlike the tolerant settings records: one bad device makes trusted_devices_from_json
 * return nullopt, not a shortened list. It walks the outer array and calls read_device for each
 * element, which accepts an object or a five-element array and lets read_member pick the field by
 * index.
 */
#include "vyx_common/json/reader.hpp"
#include "vyx_common/json/writer.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_common/trusted_devices.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vyx_common {
namespace {

using json::Kind;

bool read_text(json::TextReader& r, std::string& out) {
  auto kind = r.peek();
  if (!kind || *kind != Kind::String) return false;
  auto s = r.read_string();
  if (!s) return false;
  out.assign(*s);
  return true;
}

// Takes a string, whose bytes are used as they are, or an array of numbers from 0 to 255. [1, 255]
// gives two bytes, while 256 or -1 fails the device.
bool read_hwid(json::TextReader& r, std::vector<uint8_t>& out) {
  auto kind = r.peek();
  if (!kind) return false;
  if (*kind == Kind::String) {
    auto s = r.read_string();
    if (!s) return false;
    out.assign(s->begin(), s->end());
    return true;
  }
  if (*kind != Kind::Array || !r.begin_array()) return false;
  out.clear();
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return false;
    if (!*more) return true;
    auto k = r.peek();
    if (!k || *k != Kind::Number) return false;
    auto n = r.read_number();
    if (!n || n->type != json::Number::Type::Unsigned || n->u > 255) return false;
    out.push_back(static_cast<uint8_t>(n->u));
  }
}

bool read_time(json::TextReader& r, int64_t& out) {
  auto kind = r.peek();
  if (!kind || *kind != Kind::Number) return false;
  auto n = r.read_number();
  if (!n) return false;
  if (n->type == json::Number::Type::Signed) {
    out = n->i;
    return true;
  }
  // A value above the int64_t maximum is refused, since the cast would turn it into a negative
  // time.
  if (n->type == json::Number::Type::Unsigned && n->u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(n->u);
    return true;
  }
  return false;
}

// Member i of a device in declaration order.
bool read_member(json::TextReader& r, int i, TrustedDevice& d) {
  switch (i) {
    case 0: return read_hwid(r, d.hwid);
    case 1: return read_time(r, d.time);
    case 2: return read_text(r, d.id);
    case 3: return read_text(r, d.name);
    default: return read_text(r, d.platform);
  }
}

// The order must match the cases of read_member, and the length must match seen and the 5 in
// read_device.
constexpr std::string_view kMembers[] = {"hwid", "time", "id", "name", "platform"};

std::optional<TrustedDevice> read_device(json::TextReader& r) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  TrustedDevice d;
  if (*kind == Kind::Array) {
    if (!r.begin_array()) return std::nullopt;
    bool first = true;
    for (int i = 0;; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::nullopt;
      // The array must end exactly when i is 5. An earlier end fails here; a sixth element fails
      // on the next line, before read_member's default case could overwrite platform.
      if (!*more) return i == 5 ? std::optional(std::move(d)) : std::nullopt;
      if (i == 5 || !read_member(r, i, d)) return std::nullopt;
    }
  }
  if (*kind != Kind::Object || !r.begin_object()) return std::nullopt;
  bool seen[5] = {};
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::nullopt;
    if (!*key) break;
    auto it = std::find(std::begin(kMembers), std::end(kMembers), **key);
    if (it == std::end(kMembers)) {
      // The value of an unknown key must still be consumed to reach the next key, and malformed
      // text in it fails the device.
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    int i = static_cast<int>(it - std::begin(kMembers));
    // A repeated key is refused before its value is read, so the second one cannot replace the
    // first.
    if (seen[i] || !read_member(r, i, d)) return std::nullopt;
    seen[i] = true;
  }
  // Unlike unknown keys, missing ones are not tolerated: all five members must have appeared.
  if (!std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; })) return std::nullopt;
  return d;
}

}  // namespace

int64_t trusted_devices_now_ms() {
  auto since = platform::now().time_since_epoch();
  // A clock set before the epoch counts as time 0, so the result is never negative.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The caller passes now in, so the whole list is judged against one moment.
std::vector<TrustedDevice> drop_expired_trusted_devices(std::vector<TrustedDevice> list, int64_t now) {
  std::erase_if(list, [now](const TrustedDevice& d) { return trusted_device_expired(d.time, now); });
  return list;
}

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& list) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& d : list) {
    w.begin_object();
    w.key("hwid");
    w.bytes(d.hwid);
    w.key("time");
    w.integer(d.time);
    w.key("id");
    w.string(d.id);
    w.key("name");
    w.string(d.name);
    w.key("platform");
    w.string(d.platform);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text) {
  json::TextReader r(text);
  auto kind = r.peek();
  if (!kind || *kind != Kind::Array || !r.begin_array()) return std::nullopt;
  std::vector<TrustedDevice> list;
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto d = read_device(r);
    if (!d) return std::nullopt;
    list.push_back(std::move(*d));
  }
  // Checks what follows the closing bracket, so a valid list with more text after it is refused.
  if (!r.finish()) return std::nullopt;
  return list;
}

}  // namespace vyx_common
