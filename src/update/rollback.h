// SPDX-License-Identifier: MIT
#pragma once
// Going back when an update does not start, decided over plain values. The restart after
// an update is watched by the process that restarts, the version known to run: it hands
// the new process a token in kRestartTokenVariable, and the new process writes that token
// to kStartedFileName in its data directory once its main window's first load has
// finished (committed or failed). A new process that ends first with any status but 0,
// that is ended by a signal, that cannot be started at all, or that has not got there
// within kStartPatience, is a failed start: a file copy's previous file (kept beside the
// installed one as <installed>.previous) goes back, and the version is remembered in
// kRolledBackFileName and not installed again. The process and file work is in
// src/ui/restart_watch.h.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvellan::update {

inline constexpr std::string_view kRestartTokenVariable = "CORVELLAN_RESTART_TOKEN";
// In the data directory: the token of the process that proved it started, and the
// version that was rolled back.
inline constexpr std::string_view kStartedFileName = "restart-started";
inline constexpr std::string_view kRolledBackFileName = "update-rolled-back";
inline constexpr std::string_view kPreviousSuffix = ".previous";
inline constexpr std::chrono::seconds kStartPatience{60};

// "<installed>.previous": where an installation keeps the file it replaced, on the
// installed file's own device and folder, so that putting it back is one rename.
std::string previous_file(std::string_view installed_file);

// How the new process ended, as waitid tells it.
struct ProcessEnd {
  enum class Kind { kExited, kSignalled };
  Kind kind = Kind::kExited;
  int value = 0;  // the exit status or the signal number
};

// What the watch has seen of the new process so far.
struct WatchState {
  bool proven = false;                      // the started file holds this restart's token
  std::optional<ProcessEnd> ended;          // it has ended
  std::optional<std::string> spawn_error;   // it could not be started: the system's text
  bool out_of_patience = false;             // the patience ran out before either
};

enum class Verdict {
  kWaiting,     // nothing to decide yet
  kStarted,     // it proved it started: the previous file is no longer needed
  kEndedQuietly,  // it ended with status 0 before proving anything (it handed its
                  // command line to another instance, say): nothing to go back from,
                  // and nothing proven, so the previous file stays
  kFailed,      // it did not start: go back
};

// The proof counts whatever else was seen (a process may prove it started and then be
// closed at once); then a start that failed, an end, the patience.
Verdict watch_verdict(const WatchState& state);

// Why a start failed, for the line that names it: "it ended with status 127", "it was
// ended by signal 11", "it could not be started: Exec format error", "it was not up
// within 60 s". Empty unless watch_verdict is kFailed.
std::string failure_cause(const WatchState& state, std::chrono::milliseconds patience);

// The one line of a failed start: "update to 0.5.0 did not start (CAUSE): " and then
//   kWentBack       "went back to 0.4.0"
//   kReinstall      "reinstall 0.4.0 with the system's package manager" (a deb or rpm
//                   copy: its files are the package manager's, nothing is changed)
//   kNotRestored    "going back to 0.4.0 failed (DETAIL)"
//   kNotRestarted   "went back to 0.4.0, which could not be started (DETAIL)"
enum class GoingBack { kWentBack, kReinstall, kNotRestored, kNotRestarted };
std::string rollback_line(std::string_view new_version, std::string_view old_version, std::string_view cause,
                          GoingBack going_back, std::string_view detail = {});

// --- not installing a rolled-back version again ------------------------------------

// The rolled-back file's text for `version`: the version and a line feed.
std::string rolled_back_text(std::string_view version);
// The version the rolled-back file's text names: its first line, when that is a
// semantic version; nothing otherwise (a file written by hand, cut short, empty).
std::optional<std::string> read_rolled_back(std::string_view text);
// Whether the update check treats the announced version as no update: it is the very
// version that was rolled back (all five parts of the semantic version alike). Any
// other announced version, a newer one above all, is offered as usual.
bool skip_announced(std::string_view announced, const std::optional<std::string>& rolled_back);
// "update to 0.5.0 skipped: it did not start here before".
std::string skipped_line(std::string_view version);

}  // namespace corvellan::update
