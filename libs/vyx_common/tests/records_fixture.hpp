// Fixture for the settings-record tests: a throw-away home directory, a fixed
// machine identifier, one fixed MAC address and no real sleeping.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyx_common/paths.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_test/test_home.hpp"

namespace vyx_test {

inline constexpr std::string_view kMachineId = "0123456789abcdef0123456789abcdef";

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = vyx_common::platform::hooks();
    h.machine_id = [] { return std::expected<std::string, std::string>(std::string(kMachineId)); };
    h.user_name = [] { return std::optional<std::string>("root"); };
    // Waits made through this hook return at once; a direct std::this_thread sleep still takes
    // real time.
    h.sleep = [](std::chrono::milliseconds) {};
    // An all-zero entry comes ahead of the fixed address, so code that simply took the first entry
    // would get zeros.
    h.mac_addresses = [] {
      return std::vector<std::array<uint8_t, 6>>{{0, 0, 0, 0, 0, 0}, {0x0A, 0x0B, 0xE0, 0x00, 0x01, 0x02}};
    };
    h.host_name = [] { return std::expected<std::string, std::string>("Office Mac mini"); };
  }

  static std::filesystem::path file(std::string_view suffix) { return vyx_common::settings_file_path(suffix); }
  static void write_file(std::string_view suffix, const std::string& text) {
    // std::ofstream does not create missing directories. The temporary stream closes at the end of
    // its statement, so the text is on file when this returns.
    std::filesystem::create_directories(file(suffix).parent_path());
    std::ofstream(file(suffix), std::ios::binary) << text;
  }
  // The qualified name reaches the namespace function; unqualified, it would find this member
  // instead.
  static std::string read_file(std::string_view suffix) { return vyx_test::read_file(file(suffix)); }
  static bool file_exists(std::string_view suffix) { return std::filesystem::exists(file(suffix)); }
  TestHome home_;
};

}  // namespace vyx_test
