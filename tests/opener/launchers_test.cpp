// SPDX-License-Identifier: MIT
// The launcher list, WSL detection and the outcome rule, without processes.
#include "opener/launchers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvellan::opener {
namespace {

using Args = std::vector<std::string>;

// Position in the list is the order in which launchers are tried, so swapping two entries changes
// which program opens a link. The last member stays empty here because these launchers take the
// target as an argument and need no added variables.
TEST(LauncherList, OrderAndArguments) {
  const std::string url = "mailto:a@b.example?subject=Hi%20there&body=x";
  std::vector<Launcher> expected = {
      {"xdg-open", {url}, {}},          {"gio", {"open", url}, {}},       {"gnome-open", {url}, {}},
      {"kde-open6", {"--", url}, {}},   {"kde-open5", {"--", url}, {}},  {"kde-open", {"--", url}, {}},
  };
  EXPECT_EQ(launcher_list(url), expected);
}

// "./" goes in front of a target that starts with "-" for the launchers without "--";
// the kde launchers get "--" and the target unchanged.
TEST(LauncherList, TargetStartingWithDash) {
  auto list = launcher_list("-x=1");
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].args, (Args{"./-x=1"}));
  EXPECT_EQ(list[1].args, (Args{"open", "./-x=1"}));
  EXPECT_EQ(list[2].args, (Args{"./-x=1"}));
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(list[i].args, (Args{"--", "-x=1"})) << list[i].program;
  // A dash counts only at the front; elsewhere the target passes unchanged.
  EXPECT_EQ(launcher_list("x-")[0].args, (Args{"x-"}));
}

TEST(LauncherList, WslPowerShellFirstWithTargetInEnvironment) {
  // Holds a quote, a semicolon, a comment sign and "$(x)", all of which PowerShell would interpret
  // if the target were pasted into the command.
  const std::string url = "https://a.example/?q='; Remove-Item -Recurse C:\\ #\"$(x)";
  auto list = launcher_list(url, true, "");
  ASSERT_EQ(list.size(), 7u);
  const Launcher& ps = list[0];
  EXPECT_EQ(ps.program, "powershell.exe");
  ASSERT_EQ(ps.args.size(), 4u);
  EXPECT_EQ((Args{ps.args[0], ps.args[1], ps.args[2]}), (Args{"-NoProfile", "-NonInteractive", "-Command"}));
  // The script is fixed: the target is not in it, only in the environment.
  EXPECT_EQ(ps.args[3], launcher_list("tel:1", true, "")[0].args[3]);
  EXPECT_EQ(ps.args[3].find("a.example"), std::string::npos);
  EXPECT_NE(ps.args[3].find(kWslTargetVariable), std::string::npos);
  // WSLENV names the variables that cross into Windows processes; without the entry PowerShell
  // would not see the target. The "/u" flag passes the value in the direction from WSL to Windows
  // only.
  EXPECT_EQ(ps.extra_env, (std::vector<std::pair<std::string, std::string>>{
                              {std::string(kWslTargetVariable), url},
                              {"WSLENV", std::string(kWslTargetVariable) + "/u"}}));
  EXPECT_EQ(list[1].program, "xdg-open");

  // An existing WSLENV is kept and extended.
  EXPECT_EQ(launcher_list(url, true, "USERPROFILE/p")[0].extra_env[1].second,
            "USERPROFILE/p:" + std::string(kWslTargetVariable) + "/u");
}

TEST(WslDetection, KernelReleases) {
  EXPECT_TRUE(is_wsl_kernel("5.15.153.1-microsoft-standard-WSL2"));
  // Capital M and no "WSL" in it: searching for "WSL" or for lower-case "microsoft" alone would
  // miss this release.
  EXPECT_TRUE(is_wsl_kernel("4.4.0-19041-Microsoft"));
  EXPECT_FALSE(is_wsl_kernel("6.1.0-18-amd64"));
  EXPECT_FALSE(is_wsl_kernel(""));
}

TEST(LaunchErrors, FirstFailureWinsOverLaterFailuresAndStartErrors) {
  auto list = launcher_list("tel:1");
  LaunchErrors errors;
  // Start errors come both before and after the failures, to show that a launcher which ran and
  // failed outranks them in either order.
  errors.start_failed("No such file or directory");
  errors.launcher_failed(list[1], {ExitStatus::Kind::kExited, 4});
  errors.launcher_failed(list[2], {ExitStatus::Kind::kSignaled, 9});
  errors.start_failed("Permission denied");
  // The text joins program, arguments and status: list[1] is gio with "open" and "tel:1", and it
  // exited with 4.
  EXPECT_EQ(errors.final_error(), "Launcher gio open tel:1 failed with exit status 4");
}

TEST(LaunchErrors, LastStartErrorWhenNoLauncherRan) {
  LaunchErrors errors;
  errors.start_failed("Permission denied");
  errors.start_failed("No such file or directory");
  EXPECT_EQ(errors.final_error(), "No such file or directory");

  LaunchErrors killed;
  // Index 3 is kde-open6, so its "--" shows up in the message, and a signal changes the ending
  // from "exit status" to "signal".
  killed.launcher_failed(launcher_list("tel:1")[3], {ExitStatus::Kind::kSignaled, 9});
  EXPECT_EQ(killed.final_error(), "Launcher kde-open6 -- tel:1 failed with signal 9");
}

}  // namespace
}  // namespace corvellan::opener
