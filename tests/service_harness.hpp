// Helpers for tests that talk to the service over its socket: a temporary
// installation of the real service binary (own HOME, unique application
// name), stand-in client processes that connect on the test's behalf, and
// raw frame I/O with time limits. Header-only so every test file can use it.
#pragma once

#include "vyx_test/process_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline mode_t file_mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline uid_t file_owner(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_uid;
}

// A short name unique to this process and call, usable as application name.
inline std::string unique_app_name(std::string_view stem = "vxt") {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

inline std::string base64(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vyxtest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies a file (the copy keeps the source's mode) or hard-links it.
inline void install_file(const fs::path& from, const fs::path& to, bool hard_link = false) {
  fs::create_directories(to.parent_path());
  if (hard_link) {
    fs::create_hard_link(from, to);
    return;
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::status(from).permissions());
}

// ---- frames ----

// One frame with the narrowest header for its length.
inline std::string frame_bytes(std::string_view payload) {
  uint64_t n = payload.size();
  int width = n <= 0x3F ? 1 : n <= 0x3FFF ? 2 : n <= 0x3FFFFF ? 3 : 4;
  return raw_frame_header(n, width) + std::string(payload);
}

inline bool send_frame(RawSocket& s, std::string_view payload) { return s.send_all(frame_bytes(payload)); }

// The payload of the next frame, or nullopt on close, error or timeout.
inline std::optional<std::string> read_frame(RawSocket& s, milliseconds limit = milliseconds(5000)) {
  auto first = s.read_exact(1, limit);
  if (!first) return std::nullopt;
  size_t width = (static_cast<uint8_t>((*first)[0]) & 3) + 1;
  std::string header = *first;
  if (width > 1) {
    auto rest = s.read_exact(width - 1, limit);
    if (!rest) return std::nullopt;
    header += *rest;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(header[i])) << (8 * i);
  if ((value >> 2) == 0) return std::string();
  return s.read_exact(value >> 2, limit);
}

// ---- stand-in client processes ----

// Runs the peer tool (VYX_PEER_BINARY, or a copy of it) for one socket path;
// connect() asks it for a new connection and returns the descriptor.
class PeerProcess {
 public:
  PeerProcess(const fs::path& exe, const std::string& socket_path, std::optional<uid_t> run_as = std::nullopt)
      : PeerProcess(exe, socket_path, [run_as] { return !run_as || drop_privileges(*run_as); }) {}
  // `in_child` runs in the forked child before the exec (exit code 3 when
  // it returns false).
  PeerProcess(const fs::path& exe, const std::string& socket_path, const std::function<bool()>& in_child) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(sv[1], 3);  // dup2 clears close-on-exec
      if (!in_child()) ::_exit(3);
      ::execl(exe.c_str(), exe.c_str(), socket_path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sv[1]);
    control_ = sv[0];
  }
  ~PeerProcess() {
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) {
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // A connection made by the peer process; unconnected when it failed.
  RawSocket connect() {
    int fd = connect_fd();
    return fd >= 0 ? RawSocket::adopt(fd) : RawSocket();
  }
  // A connected descriptor owned by the caller, or -errno.
  int connect_fd() {
    char cmd = 'c';
    if (::write(control_, &cmd, 1) != 1) return -EPIPE;
    int32_t err = 0;
    char cbuf[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&err, sizeof err};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    pollfd p{control_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -ETIMEDOUT;
    if (::recvmsg(control_, &msg, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof err)) return -EPIPE;
    if (err != 0) return -err;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -EPROTO;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
};

// ---- the real service in a temporary installation ----

// Layout: <root>/app/bin/service (the binary), <root>/app/Resources/custom_.txt
// (sets the unique application name), <root>/home (HOME).
class ServiceInstall {
 public:
  explicit ServiceInstall(std::string app = unique_app_name()) : app_(std::move(app)) {
    install_file(VYX_SERVICE_BINARY, bin_dir() / "service");
    write_custom_config(std::string("{\"app-name\":\"") + app_ + "\"}");
    fs::create_directories(home());
  }
  ~ServiceInstall() {
    std::error_code ec;
    fs::remove_all(socket_dir(), ec);
  }
  ServiceInstall(const ServiceInstall&) = delete;
  ServiceInstall& operator=(const ServiceInstall&) = delete;

  const std::string& app() const { return app_; }
  fs::path root() const { return tmp_.path(); }
  fs::path bin_dir() const { return root() / "app" / "bin"; }
  fs::path service_binary() const { return bin_dir() / "service"; }
  fs::path home() const { return root() / "home"; }
  std::string socket_dir() const { return "/tmp/" + app_ + "-service"; }
  std::string socket_path() const { return socket_dir() + "/ipc_service"; }
  std::string pid_path() const { return socket_path() + ".pid"; }
  fs::path settings_dir() const { return home() / "Library" / "Preferences" / ("com.tovarin." + app_); }
  fs::path config_file() const { return settings_dir() / (app_ + ".toml"); }
  fs::path config2_file() const { return settings_dir() / (app_ + "2.toml"); }
  fs::path log_file() const { return home() / "Library" / "Logs" / app_ / "service" / "service_rCURRENT.log"; }
  std::string log() const { return read_file(log_file()); }
  bool log_contains(std::string_view text) const { return log().find(text) != std::string::npos; }
  size_t log_count(std::string_view text) const {
    std::string l = log();
    size_t n = 0;
    for (size_t pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + text.size())) ++n;
    return n;
  }

  void write_custom_config(std::string_view json) {
    write_file(root() / "app" / "Resources" / "custom_.txt", base64(json));
  }

  // A second place from which the same binary is run: <root>/<dir>/bin/<name>
  // as a symbolic link, a hard link or a copy, with the same custom
  // configuration beside it.
  enum class Alias { Symlink, HardLink, Copy };
  fs::path add_alias(Alias kind, const std::string& dir, const std::string& name = "service") {
    fs::path bin = root() / dir / "bin";
    fs::create_directories(bin);
    fs::path p = bin / name;
    if (kind == Alias::Symlink) fs::create_symlink(service_binary(), p);
    else install_file(service_binary(), p, kind == Alias::HardLink);
    fs::create_directories(root() / dir / "Resources");
    fs::copy_file(root() / "app" / "Resources" / "custom_.txt", root() / dir / "Resources" / "custom_.txt",
                  fs::copy_options::overwrite_existing);
    return p;
  }
  fs::path log_file_of(const fs::path& home) const {
    return home / "Library" / "Logs" / app_ / "service" / "service_rCURRENT.log";
  }

  // Installs the peer tool in the service's directory under `name`.
  fs::path install_peer(const std::string& name) {
    fs::path p = bin_dir() / name;
    install_file(VYX_PEER_BINARY, p);
    return p;
  }

 private:
  TempDir tmp_;
  std::string app_;
};

// One running service process of an installation.
class ServiceProcess {
 public:
  // Runs the installation's binary, or `exe` (a link to it elsewhere), with
  // the installation's HOME or `home`.
  // Standard error goes to `stderr_file` when one is given.
  explicit ServiceProcess(const ServiceInstall& inst, const fs::path& exe_path = {}, const fs::path& home = {},
                          std::vector<std::string> extra_env = {}, const fs::path& stderr_file = {}) {
    std::string exe = exe_path.empty() ? inst.service_binary().string() : exe_path.string();
    std::vector<std::string> env = {"HOME=" + (home.empty() ? inst.home() : home).string(), "APP_LOG=trace",
                                    "PATH=/usr/bin:/bin"};
    if (const char* a = ::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
    if (const char* u = ::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + u);
    // An extra entry replaces an inherited one of the same name.
    for (auto& e : extra_env) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(e);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!stderr_file.empty()) {
        int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      }
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execle(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
    child_ = Child::adopt(pid);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  bool running() { return !child_.wait_for(milliseconds(0)).has_value(); }
  // The exit code once the process ended by itself within the limit.
  std::optional<int> wait_exit(milliseconds limit = milliseconds(10000)) { return child_.wait_for(limit); }
  void stop() { child_.kill_and_reap(); }

 private:
  Child child_;
};

// Starts the service and waits for its pid file (written last at start-up).
inline bool wait_serving(const ServiceInstall& inst, ServiceProcess& proc, milliseconds limit = milliseconds(15000)) {
  return wait_until(
      [&] {
        // Only a regular file is read: reading a FIFO planted there would block.
        struct stat st {};
        return proc.running() && ::lstat(inst.pid_path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               read_file(inst.pid_path()) == std::to_string(proc.pid()) &&
               inst.log_contains("Started protected ipc service server: postfix=_service");
      },
      limit);
}

}  // namespace corvane::test
