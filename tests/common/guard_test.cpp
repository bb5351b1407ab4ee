// SPDX-License-Identifier: MIT
// The guard around code that C calls back into: an escaped exception is one line and a
// refusal, never the end of the process.
#include "common/guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace corvellan {
namespace {

TEST(Guard, ValueOrRefusalWithOneLine) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(guarded("navigation handler failed", -1, [] { return 7; }), 7);
  EXPECT_EQ(guarded("navigation handler failed", -1, []() -> int { throw std::runtime_error("bad uri"); }), -1);
  EXPECT_EQ(guarded("callback failed", false, []() -> bool { throw 42; }), false);
  int ran = 0;
  guarded("task failed", [&] { ++ran; });
  guarded("task failed", [&] {
    ++ran;
    throw std::bad_alloc();
  });
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "navigation handler failed: bad uri\n"
            "callback failed: unknown exception\n"
            "task failed: std::bad_alloc\n");
}

}  // namespace
}  // namespace corvellan
