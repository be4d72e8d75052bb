/*
 * Checks that a LogCapture records formatted lines of different targets in the order they were
 * logged, leaving out what was logged before it was built.
 */
#include "vyx_test/log_capture.hpp"

#include <gtest/gtest.h>

#include "vyx_common/log.hpp"

TEST(LogCapture, RecordsLinesOfEveryTargetWhileAlive) {
  LOG_INFO("vyx_common::config", "before {}", 1);
  {
    vyx_test::LogCapture cap;
    LOG_DEBUG("vyx_common::config", "hello {}", 42);
    LOG_ERROR("libcorvane::ipc", "bad");
    EXPECT_EQ(cap.count("hello 42"), 1u);
    EXPECT_EQ(cap.count("bad"), 1u);
    EXPECT_EQ(cap.count("before 1"), 0u);
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[1].target, "libcorvane::ipc");
  }
}
