/*
 * Makes, prints and parses UUIDs, and holds the connection tables and timestamps together with the
 * functions that query them under each table's own mutex. Storing a switch-sides UUID writes to
 * one map and taking one consumes from the other, so a stored UUID does not make a later take
 * succeed.
 */
#include "server/connection/connection.hpp"

#include <sodium.h>

#include "vyx_common/process_global.hpp"

namespace corvane::server::connection {

namespace {

constexpr auto kSwitchSidesTimeout = std::chrono::seconds(10);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid new_uuid_v4() {
  Uuid u;
  randombytes_buf(u.data(), u.size());
  // The top four bits of byte 6 become the version and the top two of byte 8 the variant: 0xab
  // turns into 0x4b in the first, 0xff into 0xbf in the second.
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where `parse_uuid`
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[uuid[i] >> 4]);
    out.push_back(kDigits[uuid[i] & 0xf]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // Only one wrapping is removed: braces after the "urn:uuid:" prefix leave 38 characters and fail
  // the length check below, as do braces around 32 bare digits.
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid out{};
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // `digit` counts hex digits without the hyphens, and the even ones fill the high half: "3f"
    // gives 0x30, then 0x3f. Both accepted lengths hold exactly 32 digits, so the index stays
    // below 16.
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return out;
}

SwitchSidesMap& switch_sides_uuid_map() {
  static vyx_common::NoDestructor<SwitchSidesMap> m;
  return *m;
}

SwitchSidesMap& expected_switch_sides_map() {
  static vyx_common::NoDestructor<SwitchSidesMap> m;
  return *m;
}

void store_switch_sides_uuid(std::string peer_id, Uuid uuid) {
  auto& m = switch_sides_uuid_map();
  std::lock_guard lk(m.lock);
  m.map.insert_or_assign(std::move(peer_id), SwitchSidesRecord{std::chrono::steady_clock::now(), uuid});
}

bool take_switch_sides_uuid(const std::string& peer_id, const Uuid& uuid) {
  auto& m = expected_switch_sides_map();
  std::lock_guard lk(m.lock);
  const auto now = std::chrono::steady_clock::now();
  // The sweep covers all peers and runs before the lookup, so an expired record can't match. At
  // 9.9 s a record stays; at exactly 10 s it goes.
  std::erase_if(m.map, [&](const auto& entry) {
    const auto recorded = entry.second.recorded;
    return recorded <= now && now - recorded >= kSwitchSidesTimeout;
  });
  auto it = m.map.find(peer_id);
  // A wrong UUID leaves the record for another try until it expires; a match erases it, so each
  // record is accepted once.
  if (it == m.map.end() || it->second.uuid != uuid) return false;
  m.map.erase(it);
  return true;
}

std::atomic<int64_t>& click_time() {
  static std::atomic<int64_t> t{0};
  return t;
}

std::atomic<int64_t>& mouse_move_time() {
  static std::atomic<int64_t> t{0};
  return t;
}

AuthorisedConnectionList& authorised_connection_list() {
  static vyx_common::NoDestructor<AuthorisedConnectionList> l;
  return *l;
}

uint64_t video_connection_count() {
  auto& l = authorised_connection_list();
  std::lock_guard lk(l.lock);
  uint64_t n = 0;
  for (const auto& c : l.list)
    if (c.kind == AuthConnType::Remote) ++n;
  return n;
}

ControlPermissionList& control_permission_list() {
  static vyx_common::NoDestructor<ControlPermissionList> l;
  return *l;
}

std::optional<bool> remote_modify_permission() {
  auto& l = control_permission_list();
  std::lock_guard lk(l.lock);
  bool permitted = false;
  for (const auto& p : l.list) {
    // One refusal outweighs every permit, whatever the order: entries 2, 1 give false, 2, 0 give
    // true, and 0, 3 or an empty list give none.
    if (p.remote_modify == 1) return false;
    if (p.remote_modify == 2) permitted = true;
  }
  if (permitted) return true;
  return std::nullopt;
}

}  // namespace corvane::server::connection
