// SPDX-License-Identifier: MIT
#pragma once
// The restart after an update, watched from both ends (the decisions are
// update/rollback.h):
//  - the process that restarts, the version known to run, starts the new one with a fresh
//    token, waits until it proves it started, and goes back when it does not
//    (restart_and_watch);
//  - the new process proves it: once its first window's first load has finished, it writes
//    the token it was given to its data directory (note_first_load_finished). Started
//    without a token (by the desktop, after "Later"), it has proven it starts all the same,
//    and removes the previous file an installation left.
// No toolkit here: the windows are the caller's.

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "update/rollback.h"

namespace corvellan::ui {

// The file an installation kept beside the installed one, as it found it: only that very
// file (by its device, inode and the time its inode last changed, since a freed inode
// number is given to the next file made) is put back or removed.
struct PreviousFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
};

// <installed_file>.previous when it is a regular file; the system's error otherwise.
Result<PreviousFile> kept_previous_file(const std::string& installed_file);

// What going back from a restart after an update needs.
struct WatchedRestart {
  std::string installed_file;
  std::string new_version;
  std::string old_version;
  std::string data_dir;  // where the new process proves it started; where the version is remembered
  // Who owns the installed file: the shell, which replaced it and kept the previous one,
  // or the system's package manager (deb, rpm), whose files are left as they are.
  enum class Owner { kShell, kPackageManager };
  Owner owner = Owner::kShell;
  Result<PreviousFile> previous = unexpected(std::string("no previous file was kept"));
  std::chrono::milliseconds patience = update::kStartPatience;
  // Between asking a process that is not up in time to end and ending it.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
};

struct WatchReport {
  update::Verdict verdict = update::Verdict::kWaiting;
  std::string line;  // the line written on standard error, "" when none
};

// Starts `program` with `args` (a session of its own, the standard streams, the
// environment plus the token in update::kRestartTokenVariable) and blocks until it has
// proven it started, has ended, or the patience has run out. Started: the previous file
// is removed. Failed: a process still running has its process group asked to end, then
// ended; the new version is remembered in the data directory; a file the shell owns gets
// its previous file back (one rename) and that is started with `args` (without a token:
// there is nothing left to go back to); and one line names both versions and why.
// Ended with status 0 before proving anything: nothing is changed.
WatchReport restart_and_watch(const WatchedRestart& restart, const std::string& program,
                              const std::vector<std::string>& args);

// The version remembered as rolled back in `data_dir`, when there is one.
std::optional<std::string> rolled_back_version(const std::string& data_dir);

// The new process's half, main thread only. Armed once, when the first window has been
// made: with the token in the environment (update::kRestartTokenVariable), the installed
// file (the AppImage, else this executable) and the data directory (nothing when the web
// context uses the engine's default storage; then no restart was watched). Told when a
// window's first load has finished, of which only the first counts: with a token, the
// token goes to update::kStartedFileName in the data directory (a failure to write it is
// one line); without one, the installed file's previous file is removed.
void arm_start_proof(const std::optional<std::string>& installed_file, const std::optional<std::string>& data_dir);
void note_first_load_finished();

}  // namespace corvellan::ui
