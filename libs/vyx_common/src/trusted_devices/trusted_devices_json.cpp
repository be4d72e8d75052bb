/*
 * Converts the list of trusted devices to and from JSON and drops entries that have expired. One
 * field table drives writing, name matching and reading, and the type of each member selects the
 * read_value overload. Reading is all or nothing: a malformed device anywhere makes the whole list
 * fail. Expiry is a separate step with the time passed in, so parsing never removes an entry.
 */
#include "vyx_common/json/codec.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_common/trusted_devices.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vyx_common {
namespace {

using json::Kind;

// Member values: anything else fails the whole list.
bool read_value(json::TextReader& r, std::string& out) {
  // Looking at the kind first refuses null, numbers and other values before a string read is
  // attempted.
  auto kind = r.peek();
  if (!kind || *kind != Kind::String) return false;
  auto s = r.read_string();
  if (!s) return false;
  out.assign(*s);
  return true;
}

// "hwid": a string (its bytes) or an array of integers 0 to 255.
bool read_value(json::TextReader& r, std::vector<uint8_t>& out) {
  auto kind = r.peek();
  if (!kind) return false;
  if (*kind == Kind::String) {
    auto s = r.read_string();
    if (!s) return false;
    // A string gives its bytes one for one: "ab" and the array [97, 98] produce the same two
    // bytes.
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
    // Only numbers the reader types as Unsigned pass, so negative and fractional values fail like
    // 256 does. The check before the cast keeps a large number from being cut down to a byte.
    if (!n || n->type != json::Number::Type::Unsigned || n->u > 255) return false;
    out.push_back(static_cast<uint8_t>(n->u));
  }
}

// "time": an integer within i64.
bool read_value(json::TextReader& r, int64_t& out) {
  auto kind = r.peek();
  if (!kind || *kind != Kind::Number) return false;
  auto n = r.read_number();
  if (!n) return false;
  if (n->type == json::Number::Type::Signed) {
    out = n->i;
    return true;
  }
  // An unsigned value is taken up to 9223372036854775807. One more would turn negative in the
  // cast, so it fails, as does a number with a fraction.
  if (n->type == json::Number::Type::Unsigned && n->u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(n->u);
    return true;
  }
  return false;
}

// A device's members in declaration order: one table for writing, matching
// names and reading (read_value by the member's type).
constexpr auto kDeviceFields = json::fields(
    json::field("hwid", &TrustedDevice::hwid), json::field("time", &TrustedDevice::time),
    json::field("id", &TrustedDevice::id), json::field("name", &TrustedDevice::name),
    json::field("platform", &TrustedDevice::platform));
// The order of these names is also the element order that read_device expects in the array form,
// so reordering the table changes what existing arrays mean.
constexpr auto& kMembers = kDeviceFields.names;

// i must be a valid index into kMembers; read_device makes sure of that before each call.
bool read_member(json::TextReader& r, size_t i, TrustedDevice& d) {
  return json::visit_field(d, kDeviceFields, i, [&](auto& m) { return read_value(r, m); });
}

// Accepts a device either as an array of its members in table order or as an object. In both forms
// all five members are required.
std::optional<TrustedDevice> read_device(json::TextReader& r) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  TrustedDevice d;
  if (*kind == Kind::Array) {
    if (!r.begin_array()) return std::nullopt;
    bool first = true;
    for (size_t i = 0;; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::nullopt;
      // The array must end exactly after the last member: with four elements it ends at i == 4 and
      // fails here, and a sixth is refused by the next line before it is read.
      if (!*more) return i == kMembers.size() ? std::optional(std::move(d)) : std::nullopt;
      if (i == kMembers.size() || !read_member(r, i, d)) return std::nullopt;
    }
  }
  if (*kind != Kind::Object || !r.begin_object()) return std::nullopt;
  bool seen[kMembers.size()] = {};
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::nullopt;
    if (!*key) break;
    auto it = std::find(std::begin(kMembers), std::end(kMembers), **key);
    if (it == std::end(kMembers)) {
      // Unknown keys are skipped with their values, so an object with extra members still reads.
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    size_t i = static_cast<size_t>(it - std::begin(kMembers));
    // A repeated key fails; it does not replace the earlier value.
    if (seen[i] || !read_member(r, i, d)) return std::nullopt;
    seen[i] = true;
  }
  if (!std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; })) return std::nullopt;
  return d;
}

}  // namespace

// A clock set before 1970 gives 0, so callers never see a negative time.
int64_t trusted_devices_now_ms() {
  auto since = platform::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Takes its own copy of the list, which leaves a caller's list untouched unless it is moved in.
// The entries that stay keep their order.
std::vector<TrustedDevice> drop_expired_trusted_devices(std::vector<TrustedDevice> list, int64_t now) {
  std::erase_if(list, [now](const TrustedDevice& d) { return trusted_device_expired(d.time, now); });
  return list;
}

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& list) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& d : list) json::write_fields(w, d, kDeviceFields);
  w.end_array();
  return out;
}

// An empty array gives an empty list, while nullopt means the text could not be read, so callers
// can tell the two apart. The finish() call at the end must also succeed on what follows the
// closing bracket.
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
  if (!r.finish()) return std::nullopt;
  return list;
}

}  // namespace vyx_common
