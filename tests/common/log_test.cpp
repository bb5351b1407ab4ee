// SPDX-License-Identifier: MIT
// A diagnostic is one line, whatever the values it quotes: a page or a peer cannot add
// lines of its own.
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>

namespace corvellan {
namespace {

TEST(Log, ControlCharactersAreEscapedSoALineStaysOne) {
  testing::internal::CaptureStderr();
  log_line("rejected shim-wrapped url: nope:x\nupdate check failed: forged");
  log_line(std::string("a\rb\tc\x1b[31md\x7f" "e\0f", 15));
  log_line("caf\xC3\xA9 \\n stays");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rejected shim-wrapped url: nope:x\\nupdate check failed: forged\n"
            "a\\rb\\tc\\x1b[31md\\x7fe\\x00f\n"
            "caf\xC3\xA9 \\n stays\n");
}

}  // namespace
}  // namespace corvellan
