// The remote-control server's process-wide values that the IPC handler
// reads or records: the switch-sides UUIDs, the click and mouse-move times,
// the authorised connections and their control permissions. The server
// itself is not part of this program, so nothing here fills them but tests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server::connection {

using Uuid = std::array<uint8_t, 16>;

// Version 4, RFC 4122 variant, from libsodium's random bytes.
Uuid new_uuid_v4();
// 36 characters: lower-case hex in groups of 8-4-4-4-12.
std::string uuid_text(const Uuid& uuid);
// The standard textual forms: hyphenated, 32 hex digits, braced or with
// "urn:uuid:"; either case. None for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);

using MonotonicTime = std::chrono::steady_clock::time_point;
struct SwitchSidesRecord {
  MonotonicTime recorded;
  Uuid uuid;
  bool operator==(const SwitchSidesRecord&) const = default;
};
struct SwitchSidesMap {
  std::mutex lock;
  std::map<std::string, SwitchSidesRecord> map;
};
// The UUIDs issued by SwitchSidesRequest (nothing here reads them) and the
// UUIDs a SwitchSidesUuid checks (filled by the remote-control server):
// two maps, never one.
SwitchSidesMap& switch_sides_uuid_map();
SwitchSidesMap& expected_switch_sides_map();

// Records the UUID for the peer, replacing an earlier one.
void store_switch_sides_uuid(std::string peer_id, Uuid uuid);
// Drops every expected record 10 s old or older (a record from the future
// stays), then consumes the peer's record when its UUID matches.
bool take_switch_sides_uuid(const std::string& peer_id, const Uuid& uuid);

std::atomic<int64_t>& click_time();
std::atomic<int64_t>& mouse_move_time();

// The kinds of authorised connection; the first is remote control with video.
enum class AuthConnType : uint8_t { Remote, FileTransfer, PortForward, ViewCamera, Terminal };
struct AuthorisedConnection {
  AuthConnType kind = AuthConnType::Remote;
};
struct AuthorisedConnectionList {
  std::mutex lock;
  std::vector<AuthorisedConnection> list;
};
AuthorisedConnectionList& authorised_connection_list();
// Connections of the first kind.
uint64_t video_connection_count();

// Two bits: 1 not permitted, 2 permitted, 0 and 3 no statement.
struct ControlPermission {
  uint8_t remote_modify = 0;
};
struct ControlPermissionList {
  std::mutex lock;
  std::vector<ControlPermission> list;
};
ControlPermissionList& control_permission_list();
// False when any entry forbids, else true when any permits, else none.
std::optional<bool> remote_modify_permission();

}  // namespace corvane::server::connection
