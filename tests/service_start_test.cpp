// Start-up pieces that need no running service: the account name the
// service logs, and how a message kind appears in log lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ipc/server.hpp"
#include "vyx_test/process_tools.hpp"
#include "platform/macos/service.hpp"
#include "vyx_common/platform.hpp"

namespace corvane {

using ipc::data_kind_text;
using ipc::messages::Data;
using platform::macos::get_active_username;
namespace data = ipc::messages::data;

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

// Started set-uid by another user, the service logs the account it runs as.
TEST(ServiceStartup, ActiveUserNameIsTheEffectiveUsers) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  auto child = test::Child::fork([] {
    if (::setresuid(test::kNobody, 0, 0) != 0) return 2;
    return get_active_username() == "root" ? 0 : 1;
  });
  EXPECT_EQ(child.wait_for(test::milliseconds(10000)), 0);
}

TEST(ServiceStartup, DataKindText) {
  EXPECT_EQ(data_kind_text(Data(data::SystemInfo{})), "Discriminant(3)");
  EXPECT_EQ(data_kind_text(Data(data::SyncConfig{})), "Discriminant(18)");
}

}  // namespace
}  // namespace corvane
