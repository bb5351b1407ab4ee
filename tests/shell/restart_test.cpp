// SPDX-License-Identifier: MIT
// The restart request through a real main loop (restart_probe.cpp, under Xvfb): one
// relaunch with the same arguments and working directory after the exit hooks, status
// 0; and, when a restart request races with the loop ending for another reason, never
// two relaunches and never a relaunch with the other exit status.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "../update/test_support.h"

namespace corvellan::shell {
namespace {

using namespace update::testing_support;

const std::string kProbe = CORVELLAN_BINARY_DIR "/tests/shell/shell_restart_probe";

class Restart : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // Relaunched programs are reparented to this process when the probe ends, so
    // waiting for every child also waits for them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    dir_ = make_temp_dir();
    log_ = dir_ + "/log";
    relaunched_ = dir_ + "/relaunched";
    // Records its arguments, its working directory and its open descriptors (but the
    // one it is read from): the relaunch inherits nothing of the shell beyond 0-2.
    write_file(relaunched_,
               "#!/bin/sh\n"
               "open=''; n=0; while [ $n -lt 256 ]; do if [ -e /proc/$$/fd/$n ] && ! [ /proc/$$/fd/$n -ef \"$0\" ]; "
               "then open=\"$open $n\"; fi; n=$((n+1)); done\n"
               "{ printf 'relaunch'; printf ' [%s]' \"$@\"; printf ' in %s fds%s\\n' \"$PWD\" \"$open\"; } >>\"$PROBE_LOG\"\n");
    chmod(relaunched_.c_str(), 0755);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the probe in `mode` to its end and waits for whatever it relaunched: its exit
  // status and the log.
  std::pair<int, std::string> run(const char* mode, const std::string& probe = kProbe, bool appimage = true) {
    std::filesystem::remove(log_);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("PROBE_LOG", log_.c_str(), 1);
      if (appimage) {
        // As the AppImage runtime sets them: the image, and the folder the program runs from.
        setenv("APPIMAGE", relaunched_.c_str(), 1);
        setenv("APPDIR", std::filesystem::path(probe).parent_path().c_str(), 1);
      }
      setenv("PROBE_NEW_FILE", relaunched_.c_str(), 1);
      setenv("PROBE_MODE", mode, 1);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      execl(probe.c_str(), probe.c_str(), "--flag", "two words", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    while (wait(nullptr) > 0) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(log_)};
  }

  std::string relaunch_line() const { return "relaunch [--flag] [two words] in " + dir_ + " fds 0 1 2\n"; }

  std::string dir_, log_, relaunched_;
};

TEST_F(Restart, RelaunchesOnceAfterTheExitHooks) {
  EXPECT_EQ(run("restart"), std::make_pair(0, "hook\n" + relaunch_line()));
}

// Without APPIMAGE the relaunch starts this executable's path as it was at start: after
// a package update replaced the file, that is the new program (the running one's own
// link now reads "(deleted)").
TEST_F(Restart, RelaunchesTheReplacedExecutable) {
  const std::string copy = dir_ + "/corvellan-core";
  std::filesystem::copy_file(kProbe, copy);
  chmod(copy.c_str(), 0755);
  EXPECT_EQ(run("replaced", copy, /*appimage=*/false), std::make_pair(0, "hook\n" + relaunch_line()));
}

// A watch given for the restart starts the program itself, after the exit hooks, with
// the relaunch's program and arguments; the process then exits 0.
TEST_F(Restart, WatchStartsTheProgramInsteadOfTheRelaunch) {
  EXPECT_EQ(run("watched"), std::make_pair(0, "hook\nwatch " + relaunched_ + " [--flag] [two words]\n"));
}

TEST_F(Restart, LoopEndingOtherwiseDoesNotRelaunch) { EXPECT_EQ(run("close"), std::make_pair(5, std::string("hook\n"))); }

TEST_F(Restart, RacingRequestRelaunchesAtMostOnce) {
  std::map<std::string, int> seen;
  for (int i = 0; i < 60; ++i) {
    const auto [status, log] = run("race");
    if (status == 0) {
      EXPECT_EQ(log, "hook\n" + relaunch_line()) << "run " << i;
      ++seen["restarted"];
    } else {
      EXPECT_EQ(status, 5) << "run " << i;
      EXPECT_EQ(log, "hook\n") << "run " << i;
      ++seen["closed"];
    }
  }
  std::printf("60 races: %d restarted, %d closed\n", seen["restarted"], seen["closed"]);
}

}  // namespace
}  // namespace corvellan::shell
