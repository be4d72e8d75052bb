// A running service with an authorised stand-in peer, and the SyncConfig
// texts the load, fault and hostile-input tests send and check.
#pragma once

#include <toml++/toml.h>

#include <set>

#include "service_harness.hpp"

namespace corvane::test {

inline const std::string kSyncRequest = R"({"t":"SyncConfig","c":null})";
inline const std::string kSyncAck = R"({"t":"SyncConfig","c":null})";

// A hand-over whose records carry `seq` in both files: in Config as the salt
// "seq<N>" (the key pair and its flags may be renewed by the service), in
// Config2 as option "seq" and in the server name.
inline std::string hand_over_json(int seq, size_t padding = 0) {
  std::string n = std::to_string(seq);
  return R"({"t":"SyncConfig","c":[{"id":"123456789","enc_id":"","password":"","salt":"seq)" + n +
         R"(","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"rs-)" + n +
         R"(.example.net:21116","nat_type":1,"serial":3,"unlock_pin":"","trusted_devices":"","socks":null,)"
         R"("options":{"allow-websocket":"N","pad":")" +
         std::string(padding, 'p') + R"(","seq":")" + n + R"("}}]})";
}

// The seq a settings file carries: Config2 option "seq", Config salt
// "seq<N>"; -1 when the file is missing or does not parse as a whole, -2
// when it parses but carries no seq.
inline std::optional<toml::table> parse_toml_file(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  try {
    return toml::parse_file(file.string());
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}
inline int config2_file_seq(const fs::path& file) {
  auto r = parse_toml_file(file);
  if (!r) return -1;
  auto v = (*r)["options"]["seq"].value<std::string>();
  return v ? std::stoi(*v) : -2;
}
inline int config_file_seq(const fs::path& file) {
  auto r = parse_toml_file(file);
  if (!r) return -1;
  auto salt = (*r)["salt"].value<std::string>();
  return salt && salt->rfind("seq", 0) == 0 ? std::stoi(salt->substr(3)) : -2;
}
// The seq carried by a SyncConfig reply text (Config2 option), -1 if none.
inline int reply_seq(const std::string& reply) {
  auto at = reply.find(R"("seq":")");
  if (at == std::string::npos) return -1;
  return std::stoi(reply.substr(at + 7));
}
inline bool is_records_reply(const std::optional<std::string>& reply) {
  return reply && reply->rfind(R"({"t":"SyncConfig","c":[{)", 0) == 0;
}

// Entries of the settings directory other than the settings files: any is a
// temporary file left behind.
inline std::vector<std::string> stray_settings_entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() < 5 || name.substr(name.size() - 5) != ".toml") out.push_back(name);
  }
  return out;
}

// A whole log line with this message (any level and source position).
inline bool log_has_line(const ServiceInstall& inst, std::string_view message) {
  return inst.log_contains("] " + std::string(message) + "\n");
}

// Error-level lines of the service log.
inline size_t error_lines(const ServiceInstall& inst) { return inst.log_count("] ERROR ["); }

// The service of one installation, started and serving, with an authorised
// peer process (a sibling named like the application) that connects for
// the test.
class Served {
 public:
  // `prepare` runs on the installation before the service starts; without
  // `pid_file` the service counts as serving once it logged its start and
  // its socket exists (for tests that keep it from writing its pid file).
  explicit Served(const std::function<void(ServiceInstall&)>& prepare = {}, bool pid_file = true)
      : peer_(inst_.install_peer(inst_.app()), inst_.socket_path()) {
    if (prepare) prepare(inst_);
    proc_ = std::make_unique<ServiceProcess>(inst_);
    if (pid_file) {
      serving_ = wait_serving(inst_, *proc_);
    } else {
      serving_ = wait_until(
          [&] {
            struct stat st {};
            return inst_.log_contains("Started protected ipc service server: postfix=_service") &&
                   ::lstat(inst_.socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
          },
          milliseconds(15000));
    }
  }
  bool serving() const { return serving_; }
  ServiceInstall& inst() { return inst_; }
  ServiceProcess& proc() { return *proc_; }
  PeerProcess& peer() { return peer_; }

  // Kills the service and starts it again over what it left behind.
  bool restart() {
    proc_->stop();
    proc_ = std::make_unique<ServiceProcess>(inst_);
    return serving_ = wait_serving(inst_, *proc_);
  }

  // One SyncConfig read on a fresh authorised connection.
  std::optional<std::string> read_records(milliseconds limit = milliseconds(5000)) {
    RawSocket s = peer_.connect();
    if (!s || !send_frame(s, kSyncRequest)) return std::nullopt;
    return read_frame(s, limit);
  }

 private:
  ServiceInstall inst_;
  PeerProcess peer_;
  std::unique_ptr<ServiceProcess> proc_;
  bool serving_ = false;
};

}  // namespace corvane::test
