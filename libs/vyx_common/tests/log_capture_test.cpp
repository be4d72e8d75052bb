#include "vyx_common/log.hpp"

#include <gtest/gtest.h>

TEST(LogCapture, RecordsLinesOfEveryTargetWhileAlive) {
  LOG_INFO("vyx_common::config", "before {}", 1);
  {
    vyx_common::log::Capture cap;
    LOG_DEBUG("vyx_common::config", "hello {}", 42);
    LOG_ERROR("libcorvane::ipc", "bad");
    EXPECT_EQ(cap.count("hello 42"), 1u);
    EXPECT_EQ(cap.count("bad"), 1u);
    EXPECT_EQ(cap.count("before 1"), 0u);
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[1].target, "libcorvane::ipc");
  }
}
