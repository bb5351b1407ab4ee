// SPDX-License-Identifier: MIT
// The restart after an update, watched with real child processes: scripts play the new
// version (proving it started with the token it was given, ending with a status or a
// signal, hanging, ignoring the request to end) and the previous one (recording how it
// was started). After a failed start the installed path holds the previous file's bytes,
// that was started with the same arguments and no token, the version is remembered and
// one line names both versions; after a start that was proven the previous file is gone.
// Also the new process's half: the token written at its first load, or, started without
// one, the previous file removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "../update/test_support.h"
#include "ui/restart_watch.h"

namespace corvellan::ui {
namespace {

using namespace update::testing_support;
using namespace std::chrono_literals;
using update::Verdict;
namespace fs = std::filesystem;

const std::string kArgs[] = {"--flag", "two words"};

class RestartWatch : public testing::Test {
 protected:
  void SetUp() override {
    // The previous version, started by the watch, is reparented here if the watch's
    // process ended first; waiting for every child waits for it too.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    data_ = dir_ + "/data";
    fs::create_directories(data_);
    installed_ = dir_ + "/Corvellan Core.AppImage";
    log_ = dir_ + "/log";
    setenv("PROBE_LOG", log_.c_str(), 1);
    setenv("PROBE_DATA", data_.c_str(), 1);
    // The previous version records its arguments and whether it was given a token.
    previous_bytes_ = "#!/bin/sh\n{ printf 'previous'; printf ' [%s]' \"$@\"; "
                      "printf ' token=%s\\n' \"${CORVELLAN_RESTART_TOKEN-none}\"; } >>\"$PROBE_LOG\"\n";
    script(update::previous_file(installed_), previous_bytes_);
  }
  void TearDown() override {
    // A new version left running (it proved it started and sleeps) ends with the test.
    const std::string pid = read_file(data_ + "/pid");
    if (!pid.empty()) kill(-std::stoi(pid), SIGKILL);
    while (wait(nullptr) > 0) {
    }
    unsetenv("PROBE_LOG");
    unsetenv("PROBE_DATA");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void script(const std::string& path, const std::string& text) {
    write_file(path, text);
    chmod(path.c_str(), 0755);
  }

  // The new version: `body` after a line that records its pid (it leads its own
  // process group).
  void new_version(const std::string& body) { script(installed_, "#!/bin/sh\necho $$ >\"$PROBE_DATA/pid\"\n" + body); }

  WatchedRestart restart(WatchedRestart::Owner owner = WatchedRestart::Owner::kShell) const {
    WatchedRestart r;
    r.installed_file = installed_;
    r.new_version = "0.5.0";
    r.old_version = "0.4.0";
    r.data_dir = data_;
    r.owner = owner;
    if (owner == WatchedRestart::Owner::kShell) r.previous = kept_previous_file(installed_);
    r.patience = 2s;
    r.stop_grace = 200ms;
    return r;
  }

  // For a new version that should get there: as long as the shell waits.
  static WatchedRestart patient(WatchedRestart r) {
    r.patience = update::kStartPatience;
    return r;
  }

  WatchReport watch(const WatchedRestart& r) {
    return restart_and_watch(r, installed_, std::vector<std::string>(std::begin(kArgs), std::end(kArgs)));
  }

  // The log once every child has ended (the previous version, when it was started).
  std::string settled_log() {
    while (wait(nullptr) > 0) {
    }
    return read_file(log_);
  }

  bool process_group_gone() const {
    const std::string pid = read_file(data_ + "/pid");
    return !pid.empty() && kill(-std::stoi(pid), 0) != 0 && errno == ESRCH;
  }

  std::string dir_, data_, installed_, log_, previous_bytes_;
};

const std::string kPrevious = "previous [--flag] [two words] token=none\n";

// --- failed starts --------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::string body;  // of the new version; empty: bytes that are no program at all
  std::string cause;
};
class Failures : public RestartWatch, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, GoBackToThePreviousFile) {
  const FailureCase& c = GetParam();
  if (c.body.empty()) {
    script(installed_, std::string("\x7f" "ELF damaged", 11));
  } else {
    new_version(c.body);
  }
  const WatchReport report = watch(restart());
  EXPECT_EQ(report.verdict, Verdict::kFailed);
  EXPECT_EQ(report.line, "update to 0.5.0 did not start (" + c.cause + "): went back to 0.4.0");
  EXPECT_EQ(settled_log(), kPrevious);
  // Put back by a rename: the very bytes, nothing left beside them.
  EXPECT_EQ(read_file(installed_), previous_bytes_);
  EXPECT_FALSE(fs::exists(update::previous_file(installed_)));
  EXPECT_EQ(rolled_back_version(data_), "0.5.0");
  if (!c.body.empty()) {
    EXPECT_TRUE(process_group_gone());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    testing::Values(FailureCase{"missing_library", "exit 127\n", "it ended with status 127"},
                    FailureCase{"exit_1", "exit 1\n", "it ended with status 1"},
                    FailureCase{"crash", "kill -SEGV $$\n", "it was ended by signal 11"},
                    FailureCase{"damaged", "", "it could not be started: Exec format error"},
                    FailureCase{"hangs", "exec sleep 1000\n", "it was not up within 2 s"},
                    // Asked to end, it does not: it and what it started are ended.
                    FailureCase{"ignores_the_request_to_end", "trap '' TERM\nsleep 1000 &\nwait\nwait\n",
                                "it was not up within 2 s"},
                    // A proof with another token (an earlier restart's) does not count.
                    FailureCase{"proves_with_another_token",
                                "printf stale >\"$PROBE_DATA/restart-started\"\nexec sleep 1000\n",
                                "it was not up within 2 s"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- starts that count ----------------------------------------------------------------

TEST_F(RestartWatch, ProvenStartRemovesThePreviousFile) {
  // It proves it started as the shell does (a file renamed into place), then runs on.
  new_version("printf %s \"$CORVELLAN_RESTART_TOKEN\" >\"$PROBE_DATA/.proof\"\n"
              "mv \"$PROBE_DATA/.proof\" \"$PROBE_DATA/restart-started\"\nexec sleep 1000\n");
  const std::string new_bytes = read_file(installed_);
  // A stale proof from an earlier restart is no proof of this one.
  write_file(data_ + "/restart-started", "stale");
  const WatchReport report = watch(patient(restart()));
  EXPECT_EQ(report.verdict, Verdict::kStarted);
  EXPECT_EQ(report.line, "");
  EXPECT_FALSE(fs::exists(update::previous_file(installed_)));
  EXPECT_EQ(read_file(installed_), new_bytes);
  EXPECT_EQ(rolled_back_version(data_), std::nullopt);
  EXPECT_FALSE(fs::exists(data_ + "/restart-started"));  // it has done its work
  EXPECT_FALSE(process_group_gone());
}

TEST_F(RestartWatch, ProofCountsThoughItEndsAtOnce) {
  new_version("printf %s \"$CORVELLAN_RESTART_TOKEN\" >\"$PROBE_DATA/restart-started\"\nexit 3\n");
  EXPECT_EQ(watch(patient(restart())).verdict, Verdict::kStarted);
  EXPECT_EQ(settled_log(), "");
  EXPECT_FALSE(fs::exists(update::previous_file(installed_)));
}

TEST_F(RestartWatch, EndingWithStatusZeroChangesNothing) {
  // It handed its command line to another instance, say: nothing was proven either way.
  new_version("exit 0\n");
  const std::string new_bytes = read_file(installed_);
  const WatchReport report = watch(patient(restart()));
  EXPECT_EQ(report.verdict, Verdict::kEndedQuietly);
  EXPECT_EQ(report.line, "");
  EXPECT_EQ(settled_log(), "");
  EXPECT_EQ(read_file(installed_), new_bytes);
  EXPECT_EQ(read_file(update::previous_file(installed_)), previous_bytes_);
  EXPECT_EQ(rolled_back_version(data_), std::nullopt);
}

// --- where there is no going back -----------------------------------------------------

TEST_F(RestartWatch, PackageManagersFilesAreLeftAlone) {
  new_version("exit 127\n");
  const std::string new_bytes = read_file(installed_);
  const WatchReport report = watch(restart(WatchedRestart::Owner::kPackageManager));
  EXPECT_EQ(report.line,
            "update to 0.5.0 did not start (it ended with status 127): reinstall 0.4.0 with the system's package manager");
  EXPECT_EQ(settled_log(), "");
  EXPECT_EQ(read_file(installed_), new_bytes);
  EXPECT_EQ(rolled_back_version(data_), "0.5.0");
}

TEST_F(RestartWatch, PreviousFileReplacedMeanwhileIsNotPutBack) {
  new_version("exit 127\n");
  const std::string new_bytes = read_file(installed_);
  const WatchedRestart r = restart();
  // Another file renamed over the name since the installation (another installation,
  // say): not the one to go back to.
  const std::string previous = update::previous_file(installed_);
  script(dir_ + "/other", "#!/bin/sh\necho someone else >>\"$PROBE_LOG\"\n");
  fs::rename(dir_ + "/other", previous);
  const WatchReport report = watch(r);
  EXPECT_EQ(report.line, "update to 0.5.0 did not start (it ended with status 127): going back to 0.4.0 failed (" +
                             previous + " is no longer the file the update kept)");
  EXPECT_EQ(settled_log(), "");
  EXPECT_EQ(read_file(installed_), new_bytes);
}

TEST_F(RestartWatch, PreviousThatCannotStartIsNamed) {
  new_version("exit 1\n");
  script(update::previous_file(installed_), std::string("\x7f" "ELF damaged too", 15));
  const WatchReport report = watch(restart());
  EXPECT_EQ(report.line,
            "update to 0.5.0 did not start (it ended with status 1): went back to 0.4.0, which could not be started "
            "(Exec format error)");
  EXPECT_EQ(read_file(installed_), std::string("\x7f" "ELF damaged too", 15));
}

// --- the new process's half ------------------------------------------------------------

// Runs `body` in a child process (the proof is armed once per process); its exit status.
int in_child(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(RestartWatch, NewProcessWritesItsTokenOnce) {
  EXPECT_EQ(in_child([&] {
              setenv("CORVELLAN_RESTART_TOKEN", "c0ffee", 1);
              arm_start_proof(installed_, data_);
              note_first_load_finished();
              if (read_file(data_ + "/restart-started") != "c0ffee") _exit(1);
              write_file(data_ + "/restart-started", "later");
              note_first_load_finished();  // a later load is not the first
            }),
            0);
  EXPECT_EQ(read_file(data_ + "/restart-started"), "later");
  // Watched: the previous file is the watch's to remove.
  EXPECT_TRUE(fs::exists(update::previous_file(installed_)));
  for (const auto& entry : fs::directory_iterator(data_))
    EXPECT_EQ(entry.path().filename(), "restart-started") << "left behind";
}

TEST_F(RestartWatch, NewProcessStartedByTheDesktopRemovesThePreviousFile) {
  in_child([&] {
    unsetenv("CORVELLAN_RESTART_TOKEN");
    arm_start_proof(installed_, data_);
    note_first_load_finished();
  });
  EXPECT_FALSE(fs::exists(update::previous_file(installed_)));
  EXPECT_FALSE(fs::exists(data_ + "/restart-started"));
}

TEST_F(RestartWatch, NothingBeforeTheFirstLoad) {
  in_child([&] {
    setenv("CORVELLAN_RESTART_TOKEN", "c0ffee", 1);
    arm_start_proof(installed_, data_);
  });
  EXPECT_FALSE(fs::exists(data_ + "/restart-started"));
}

}  // namespace
}  // namespace corvellan::ui
