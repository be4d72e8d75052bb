// A handler_host process of the tests: the real handler on the main channel,
// under a HOME of its own and a unique application name.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_harness.hpp"

namespace corvane::test {

using fs::path;

// One handler_host process under a HOME of its own, with a relaunch program
// that records its arguments.
class HandlerHost {
 public:
  // `open` replaces the recording relaunch program; PATH holds a directory
  // whose "open" records too, so a PATH search would show. `extra_env` is
  // added to the environment (HANDLER_HOST_STUN, for one); a `config2` text
  // is the settings file of Config2 when the host starts.
  explicit HandlerHost(std::vector<std::string> args, std::optional<std::string> open = std::nullopt,
                       std::vector<std::string> extra_env = {}, std::string config2 = {})
      : app_(unique_app_name("hh")) {
    fs::create_directories(home());
    if (!config2.empty()) {
      fs::create_directories(settings_dir());
      fs::permissions(settings_dir(), fs::perms::owner_all);
      write_file(config2_file(), config2);
      fs::permissions(config2_file(), fs::perms::owner_read | fs::perms::owner_write);
    }
    write_file(open_program(),
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_.path() / "open-args.tmp").string() + "' && mv '" +
                   (dir_.path() / "open-args.tmp").string() + "' '" + open_args().string() + "'\n");
    fs::permissions(open_program(), fs::perms::owner_all);
    fs::create_directories(dir_.path() / "bin");
    fs::copy_file(open_program(), dir_.path() / "bin" / "open");
    std::vector<std::string> env = {"HOME=" + home().string(), "APP_LOG=trace",
                                    "PATH=" + (dir_.path() / "bin").string() + ":/usr/bin:/bin",
                                    "HANDLER_HOST_APP=" + app_,
                                    "HANDLER_HOST_OPEN=" + open.value_or(open_program().string())};
    if (const char* a = ::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
    if (const char* u = ::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + u);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::string exe = VYX_HANDLER_HOST_BINARY;
    args.insert(args.begin(), exe);
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    child_ = Child::adopt(pid);
  }
  ~HandlerHost() {
    child_.kill_and_reap();
    std::error_code ec;
    fs::remove_all(socket_dir(), ec);
  }

  path home() const { return dir_.path() / "home"; }
  path open_program() const { return dir_.path() / "open"; }
  path open_args() const { return dir_.path() / "open-args"; }
  const std::string& app() const { return app_; }
  std::string socket_dir() const { return "/tmp/" + app_ + "-" + std::to_string(::geteuid()); }
  std::string socket_path() const { return socket_dir() + "/ipc"; }
  bool socket_exists() const {
    struct stat st {};
    return ::lstat(socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  RawSocket connect() { return RawSocket::connect(socket_path()); }
  bool wait_serving() {
    return wait_until([&] { return socket_exists() && RawSocket::connect(socket_path()); }, 15000ms);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return child_.wait_for(limit); }
  path settings_dir() const { return home() / "Library" / "Preferences" / ("com.tovarin." + app_); }
  path config2_file() const { return settings_dir() / (app_ + "2.toml"); }
  path log_dir() const { return home() / "Library" / "Logs" / app_ / "handler_host"; }
  std::string log() const { return read_file(log_dir() / "handler_host_rCURRENT.log"); }
  bool log_contains(std::string_view text) const { return log().find(text) != std::string::npos; }

 private:
  TempDir dir_;
  std::string app_;
  Child child_;
};

}  // namespace corvane::test
