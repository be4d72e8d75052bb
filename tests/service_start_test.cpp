// Start-up pieces that need no running service: the account name the
// service logs, and how a message kind appears in log lines.
#include <gtest/gtest.h>

#include "ipc/server.hpp"
#include "platform/macos/service.hpp"
#include "vyx_common/platform.hpp"

namespace corvane {
namespace {

TEST(ServiceStartup, ActiveUserName) {
  struct Case {
    std::optional<std::string> db;
    std::string want;
  } cases[] = {
      {"root", "root"},
      {std::string("ann\0\0", 5), "ann"},
      {std::string("\0\0", 2), ""},
      {"", "Unknown"},
      {std::nullopt, "Unknown"},
      {std::string("\xff"), "Unknown"},
  };
  for (const auto& c : cases) {
    vyx_common::platform::hooks().user_name = [&] { return c.db; };
    EXPECT_EQ(get_active_username(), c.want);
  }
  vyx_common::platform::reset_hooks();
}

TEST(ServiceStartup, DataKindText) {
  EXPECT_EQ(data_kind_text(Data(data::SystemInfo{})), "Discriminant(3)");
  EXPECT_EQ(data_kind_text(Data(data::SyncConfig{})), "Discriminant(18)");
}

}  // namespace
}  // namespace corvane
