// SPDX-License-Identifier: MIT
// The bounded lines for dropped bridge calls and messages: which drops write their own
// line, when a summary is due and what it counts.
#include "bridge/drop_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvellan::bridge {
namespace {

using Clock = DropLog::Clock;
using std::chrono::milliseconds;

// Drops at the given times (ms from a start); a summary is taken whenever a held drop's
// window has ended before the next drop (as the shell's timer does). The lines written.
std::vector<std::string> run(const std::vector<int>& at_ms) {
  DropLog log;
  const Clock::time_point start{};
  std::vector<std::string> lines;
  bool waiting = false;  // a summary is due at `due`
  Clock::time_point due{};
  for (int ms : at_ms) {
    const auto now = start + milliseconds(ms);
    if (waiting && now >= due) {
      if (auto line = log.summary()) lines.push_back(*line);
      waiting = false;
    }
    const auto note = log.drop(now);
    if (note.write) lines.push_back("line");
    if (note.held) {
      EXPECT_FALSE(waiting) << "one summary waits at a time";
      waiting = true;
      due = log.window_end();
    }
  }
  if (waiting)
    if (auto line = log.summary()) lines.push_back(*line);
  return lines;
}

TEST(DropLog, AFewLinesThenOneSummary) {
  EXPECT_EQ(run({0, 1, 2}), (std::vector<std::string>{"line", "line", "line"}));
  EXPECT_EQ(run({0, 0, 0, 0, 0}), std::vector<std::string>(5, "line"));
  std::vector<int> many(100000, 10);
  std::vector<std::string> expected(5, "line");
  expected.push_back("dropped 99995 more bridge calls and messages");
  EXPECT_EQ(run(many), expected);
}

TEST(DropLog, EachWindowStartsAfresh) {
  // Six drops, then six more once the window is over: each window writes five and counts one.
  std::vector<std::string> expected(5, "line");
  expected.push_back("dropped 1 more bridge calls and messages");
  auto twice = expected;
  twice.insert(twice.end(), expected.begin(), expected.end());
  EXPECT_EQ(run({0, 1, 2, 3, 4, 999, 1000, 1001, 1002, 1003, 1004, 1005}), twice);
  // A quiet window in between changes nothing; drops a window apart all write.
  EXPECT_EQ(run({0, 1000, 2000, 3000, 4000, 5000, 6000}), std::vector<std::string>(7, "line"));
}

TEST(DropLog, HeldDropsKeepTheirWindowOpenUntilTheSummary) {
  DropLog log;
  const Clock::time_point start{};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(log.drop(start).write);
  const auto first_held = log.drop(start);
  EXPECT_FALSE(first_held.write);
  EXPECT_TRUE(first_held.held);
  EXPECT_EQ(log.window_end(), start + DropLog::kWindow);
  // Late summary: drops after the window's end are still counted in it, not written.
  const auto late = log.drop(start + milliseconds(1500));
  EXPECT_FALSE(late.write);
  EXPECT_FALSE(late.held);
  EXPECT_EQ(log.summary(), "dropped 2 more bridge calls and messages");
  EXPECT_EQ(log.summary(), std::nullopt);
  EXPECT_TRUE(log.drop(start + milliseconds(1600)).write);
}

}  // namespace
}  // namespace corvellan::bridge
