// A throw-away home directory for tests, wired into the platform hooks.
#pragma once

#include "vyx_common/platform.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vyx_test {

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// File names in a directory, sorted.
inline std::vector<std::string> dir_names(const std::filesystem::path& d) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The hooks installed here capture `this`, so the object must stay in place while they are in use.
// Lookups through the getenv hook see `env_` alone, which starts with just HOME, and not the real
// environment of the process.
class TestHome {
 public:
  TestHome() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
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
    // The error_code overload reports a failed removal without throwing, which would end the
    // process in a destructor.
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
