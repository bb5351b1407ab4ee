// SPDX-License-Identifier: MIT
#include "update/rollback.h"

#include "common/semver.h"

namespace corvellan::update {

// Turns what was seen of a restarted process into a verdict, and builds the texts that go with it.
// failure_cause asks watch_verdict first, so a cause and a verdict can't disagree, and its text
// becomes the `cause` of rollback_line. rolled_back_text and read_rolled_back are the two
// directions of one file format, and skip_announced takes the version read back. Nothing here
// keeps state between calls.
std::string previous_file(std::string_view installed_file) {
  return std::string(installed_file) + std::string(kPreviousSuffix);
}

Verdict watch_verdict(const WatchState& state) {
  if (state.proven) return Verdict::kStarted;
  if (state.spawn_error) return Verdict::kFailed;
  // Exit status 0 gives kEndedQuietly, while status 127 or an end by signal 11 gives kFailed. An
  // end is judged before the patience, so a quiet end stays quiet even when out_of_patience is set
  // too.
  if (state.ended) {
    const bool clean = state.ended->kind == ProcessEnd::Kind::kExited && state.ended->value == 0;
    return clean ? Verdict::kEndedQuietly : Verdict::kFailed;
  }
  return state.out_of_patience ? Verdict::kFailed : Verdict::kWaiting;
}

std::string failure_cause(const WatchState& state, std::chrono::milliseconds patience) {
  if (watch_verdict(state) != Verdict::kFailed) return {};
  if (state.spawn_error) return "it could not be started: " + *state.spawn_error;
  if (state.ended) {
    return state.ended->kind == ProcessEnd::Kind::kExited
               ? "it ended with status " + std::to_string(state.ended->value)
               : "it was ended by signal " + std::to_string(state.ended->value);
  }
  // Reached when neither a spawn error nor an end was seen, so the patience ran out. Whole seconds
  // are shortened: 60000 gives "60 s", 1500 gives "1500 ms".
  const auto ms = patience.count();
  const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "it was not up within " + amount;
}

std::string rollback_line(std::string_view new_version, std::string_view old_version, std::string_view cause,
                          GoingBack going_back, std::string_view detail) {
  std::string line = "update to " + std::string(new_version) + " did not start (" + std::string(cause) + "): ";
  const std::string old(old_version);
  switch (going_back) {
    case GoingBack::kWentBack:
      return line + "went back to " + old;
    case GoingBack::kReinstall:
      return line + "reinstall " + old + " with the system's package manager";
    case GoingBack::kNotRestored:
      return line + "going back to " + old + " failed (" + std::string(detail) + ")";
    case GoingBack::kNotRestarted:
      return line + "went back to " + old + ", which could not be started (" + std::string(detail) + ")";
  }
  return line;
}

std::string rolled_back_text(std::string_view version) { return std::string(version) + "\n"; }

std::optional<std::string> read_rolled_back(std::string_view text) {
  // Without a line feed, find gives npos and substr takes the whole text.
  const std::string_view line = text.substr(0, text.find('\n'));
  if (!semver::scan(line).ok()) return std::nullopt;
  return std::string(line);
}

bool skip_announced(std::string_view announced, const std::optional<std::string>& rolled_back) {
  if (!rolled_back) return false;
  auto a = semver::parse(announced);
  auto r = semver::parse(*rolled_back);
  // If either text does not parse, the answer is false and the version is offered.
  return a && r && *a == *r;
}

std::string skipped_line(std::string_view version) {
  return "update to " + std::string(version) + " skipped: it did not start here before";
}

}  // namespace corvellan::update
