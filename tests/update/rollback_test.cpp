// SPDX-License-Identifier: MIT
// Going back from an update that does not start, its decisions: the watch's verdict from
// what it has seen of the new process, the cause and the line it writes, and the update
// check's refusal of the version that was rolled back.
#include <gtest/gtest.h>

#include <csignal>

#include "update/rollback.h"

namespace corvellan::update {
namespace {

using namespace std::chrono_literals;
using Kind = ProcessEnd::Kind;

struct VerdictCase {
  const char* name;
  WatchState state;
  Verdict verdict;
  std::string cause;
};
class Verdicts : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, FromWhatTheWatchSaw) {
  const VerdictCase& c = GetParam();
  EXPECT_EQ(watch_verdict(c.state), c.verdict);
  EXPECT_EQ(failure_cause(c.state, 60s), c.cause);
}

// What the watch may have seen, one field at a time.
WatchState seen(bool proven, std::optional<ProcessEnd> end = std::nullopt, bool out_of_patience = false) {
  WatchState state;
  state.proven = proven;
  state.ended = end;
  state.out_of_patience = out_of_patience;
  return state;
}
WatchState ended(Kind kind, int value, bool proven = false) { return seen(proven, ProcessEnd{kind, value}); }
WatchState not_started(std::string error) {
  WatchState state;
  state.spawn_error = std::move(error);
  return state;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Verdicts,
    testing::Values(
        VerdictCase{"nothing_yet", seen(false), Verdict::kWaiting, ""},
        VerdictCase{"proven", seen(true), Verdict::kStarted, ""},
        // Closed by its user at once: it had started.
        VerdictCase{"proven_then_ended_badly", ended(Kind::kExited, 1, true), Verdict::kStarted, ""},
        VerdictCase{"proven_then_killed", ended(Kind::kSignalled, SIGKILL, true), Verdict::kStarted, ""},
        // The proof arrived while the patience ran out: it counts.
        VerdictCase{"proven_at_the_last_moment", seen(true, std::nullopt, true), Verdict::kStarted, ""},
        VerdictCase{"missing_library", ended(Kind::kExited, 127), Verdict::kFailed, "it ended with status 127"},
        VerdictCase{"exit_1", ended(Kind::kExited, 1), Verdict::kFailed, "it ended with status 1"},
        VerdictCase{"crash", ended(Kind::kSignalled, SIGSEGV), Verdict::kFailed, "it was ended by signal 11"},
        VerdictCase{"abort", ended(Kind::kSignalled, SIGABRT), Verdict::kFailed, "it was ended by signal 6"},
        // It ran code of its own and chose to end: nothing to go back from.
        VerdictCase{"status_0_first", ended(Kind::kExited, 0), Verdict::kEndedQuietly, ""},
        VerdictCase{"could_not_start", not_started("Exec format error"), Verdict::kFailed,
                    "it could not be started: Exec format error"},
        VerdictCase{"not_up_in_time", seen(false, std::nullopt, true), Verdict::kFailed, "it was not up within 60 s"},
        // Ending first is what happened, whatever the clock says afterwards.
        VerdictCase{"ended_as_the_patience_ran_out", seen(false, ProcessEnd{Kind::kExited, 0}, true),
                    Verdict::kEndedQuietly, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Rollback, PatienceInTheCause) {
  const WatchState late = seen(false, std::nullopt, true);
  EXPECT_EQ(failure_cause(late, 2s), "it was not up within 2 s");
  EXPECT_EQ(failure_cause(late, 1500ms), "it was not up within 1500 ms");
}

TEST(Rollback, Lines) {
  const std::string cause = "it ended with status 127";
  EXPECT_EQ(rollback_line("0.5.0", "0.4.0", cause, GoingBack::kWentBack),
            "update to 0.5.0 did not start (it ended with status 127): went back to 0.4.0");
  EXPECT_EQ(rollback_line("0.5.0", "0.4.0", cause, GoingBack::kReinstall),
            "update to 0.5.0 did not start (it ended with status 127): reinstall 0.4.0 with the system's package "
            "manager");
  EXPECT_EQ(rollback_line("0.5.0", "0.4.0", cause, GoingBack::kNotRestored, "Permission denied"),
            "update to 0.5.0 did not start (it ended with status 127): going back to 0.4.0 failed (Permission denied)");
  EXPECT_EQ(rollback_line("0.5.0", "0.4.0", cause, GoingBack::kNotRestarted, "No such file or directory"),
            "update to 0.5.0 did not start (it ended with status 127): went back to 0.4.0, which could not be "
            "started (No such file or directory)");
  EXPECT_EQ(skipped_line("0.5.0"), "update to 0.5.0 skipped: it did not start here before");
  EXPECT_EQ(previous_file("/opt/Corvellan Core.AppImage"), "/opt/Corvellan Core.AppImage.previous");
}

struct SkipCase {
  const char* name;
  std::string announced;
  std::optional<std::string> rolled_back;
  bool skipped;
};
class Skips : public testing::TestWithParam<SkipCase> {};
TEST_P(Skips, OnlyTheVersionThatWasRolledBack) {
  EXPECT_EQ(skip_announced(GetParam().announced, GetParam().rolled_back), GetParam().skipped);
}
INSTANTIATE_TEST_SUITE_P(
    Table, Skips,
    testing::Values(SkipCase{"none_remembered", "0.5.0", std::nullopt, false},
                    SkipCase{"the_same", "0.5.0", "0.5.0", true},
                    SkipCase{"a_newer_one", "0.5.1", "0.5.0", false},
                    SkipCase{"an_older_one", "0.4.9", "0.5.0", false},
                    SkipCase{"pre_release_of_it", "0.5.0-rc.1", "0.5.0", false},
                    SkipCase{"the_same_pre_release", "0.5.0-rc.1", "0.5.0-rc.1", true},
                    // Another build of that version is another release.
                    SkipCase{"another_build", "0.5.0+2", "0.5.0+1", false},
                    SkipCase{"remembered_text_not_a_version", "0.5.0", "garbage", false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Rollback, RememberedText) {
  EXPECT_EQ(rolled_back_text("0.5.0"), "0.5.0\n");
  EXPECT_EQ(read_rolled_back(rolled_back_text("0.5.0-rc.1+b7")), "0.5.0-rc.1+b7");
  EXPECT_EQ(read_rolled_back("0.5.0"), "0.5.0");  // no line feed
  EXPECT_EQ(read_rolled_back("0.5.0\nanything after"), "0.5.0");
  for (std::string_view text : {"", "\n", "0.5", " 0.5.0\n", "v0.5.0\n", "0.5.0 \n", "0.5.0\r\n"})
    EXPECT_EQ(read_rolled_back(text), std::nullopt) << text;
}

}  // namespace
}  // namespace corvellan::update
