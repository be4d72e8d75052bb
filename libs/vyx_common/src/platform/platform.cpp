/*
 * Fills a table of replaceable functions with the real system calls for users, host, clock, sleep
 * and process data. Other code calls through hooks(), so an entry can be swapped and later
 * restored with reset_hooks. The table has no lock, so replace entries only while no other thread
 * is using it.
 */
#include "vyx_common/platform.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vyx_common::platform {
namespace {

std::optional<std::string> passwd_field(uid_t uid, bool home) {
  // sysconf gives -1 when there is no fixed limit, and 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // An unknown user is reported as success with a null result, so both tests are needed. The
  // fields point into buf, which is why the text is copied before returning.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
  const char* v = home ? out->pw_dir : out->pw_name;
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::expected<std::string, std::string> read_machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    // The surrounding newline must go, since this text becomes key material and a stray byte would
    // change the key. A blank file counts as missing, and the next path is tried.
    auto id = trim(ss.str());
    if (!id.empty()) return id;
  }
  return std::unexpected(std::string("no machine identifier"));
}

std::vector<std::array<uint8_t, 6>> read_mac_addresses() {
  std::vector<std::array<uint8_t, 6>> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may have no address at all, so null is tested before the family. AF_PACKET
    // entries are the ones that carry hardware addresses.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    std::array<uint8_t, 6> mac{};
    std::memcpy(mac.data(), ll->sll_addr, 6);
    out.push_back(mac);
  }
  // One call frees the whole list; the addresses were copied out before it.
  freeifaddrs(list);
  return out;
}

std::atomic<uint64_t> next_thread_number{1};

Hooks real_hooks() {
  Hooks h;
  h.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // The home directory follows the real user, the account name the
  // effective one (a set-uid start keeps the caller's home but runs as root).
  h.user_db_home = [] { return passwd_field(getuid(), true); };
  h.user_name = [] { return passwd_field(geteuid(), false); };
  h.host_name = []() -> std::expected<std::string, std::string> {
    // The zeroed buffer and the size less one keep a terminator even when the name is cut.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::string(buf);
  };
  h.mac_addresses = read_mac_addresses;
  h.machine_id = read_machine_id;
  h.system_now = [] { return std::chrono::system_clock::now(); };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  h.thread_number = [] {
    // A thread takes its number on its first call and keeps it; numbers start at 1 and follow the
    // order of first calls, not of thread creation.
    thread_local uint64_t n = next_thread_number.fetch_add(1);
    return n;
  };
  h.pid = [] { return static_cast<int64_t>(getpid()); };
  h.effective_uid = [] { return static_cast<uint32_t>(geteuid()); };
  h.program_arg0 = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg0;
    // Arguments are separated by NUL, so reading up to the first one gives argument 0, or an empty
    // text when the file cannot be read.
    std::getline(in, arg0, '\0');
    return arg0;
  };
  return h;
}

}  // namespace

Hooks& hooks() {
  static Hooks h = real_hooks();
  return h;
}

// Assigns into the same object, so references obtained earlier from hooks() stay valid and see the
// restored functions.
void reset_hooks() { hooks() = real_hooks(); }

}  // namespace vyx_common::platform
