// A throw-away home directory for tests, wired into the platform hooks.
#pragma once

#include "vyx_common/platform.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vyx_test {

class TestHome {
 public:
  TestHome() {
    char tmpl[] = "/tmp/vyx-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_["HOME"] = dir_;
    auto& h = vyx_common::platform::hooks();
    h.getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env_.find(n);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    h.user_db_home = [this] { return db_home_; };
  }
  ~TestHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    vyx_common::platform::reset_hooks();
  }
  const std::string& dir() const { return dir_; }
  void set_env(const std::string& k, std::optional<std::string> v) {
    if (v) env_[k] = *v;
    else env_.erase(k);
  }
  void set_db_home(std::optional<std::string> h) { db_home_ = std::move(h); }

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;
  std::optional<std::string> db_home_;
};

}  // namespace vyx_test
