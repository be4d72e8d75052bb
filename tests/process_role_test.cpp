// The process-role flags from the command line.
#include <gtest/gtest.h>

#include "common/process_role.hpp"

namespace corvane::common {
namespace {

TEST(ProcessRole, FromTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    ProcessRole want;
  };
  const Case cases[] = {
      {{"/usr/libexec/service"}, {false, true}},                    // the service itself
      {{"/a/service", "--server"}, {true, false}},                 // a server is not a main process
      {{"/a/service", "--server", "x"}, {true, false}},
      {{"/a/service", "--serverx"}, {false, false}},
      {{"/a/service", "--check-hwcodec-config"}, {false, false}},
      {{"/a/service", "--"}, {false, false}},
      {{"/a/service", "-"}, {false, true}},                        // shorter than "--"
      {{"/a/service", "-n"}, {false, true}},
      {{"/a/service", ""}, {false, true}},
      {{"/a/service", "corvane://connect"}, {false, true}},
      {{"/a/service", "server", "--server"}, {false, true}},      // only the first argument counts
      {{}, {false, true}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(process_role_from_args(c.args), c.want) << shown;
  }
}

}  // namespace
}  // namespace corvane::common
