// SPDX-License-Identifier: MIT
#pragma once
// The pure half of the external opener: which launcher programs to try for a URL, in
// which order and with which arguments, how to recognise the Windows Subsystem for
// Linux, and which error to report when every launcher failed. No processes here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvellan::opener {

// One launcher to try: a program looked up on PATH, its arguments (without argv[0]) and
// environment entries to add to or replace in the inherited environment.
struct Launcher {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> extra_env;

  bool operator==(const Launcher&) const = default;
};

// Environment variable that carries the target to the WSL PowerShell launcher.
inline constexpr std::string_view kWslTargetVariable = "CORVELLAN_OPEN_TARGET";

// The launchers for `target`, in the order they are tried. Under WSL the Windows side's
// PowerShell comes first; the target travels in kWslTargetVariable (listed in WSLENV,
// extended from `wslenv`), never in the script text.
std::vector<Launcher> launcher_list(std::string_view target, bool under_wsl = false,
                                    std::string_view wslenv = {});

// Whether the kernel release text (/proc/sys/kernel/osrelease) names a WSL kernel.
bool is_wsl_kernel(std::string_view osrelease);

// "program arg1 arg2", the launcher's command line for error descriptions.
std::string command_line(const Launcher& launcher);

// How a launcher ended.
struct ExitStatus {
  enum class Kind { kExited, kSignaled } kind = Kind::kExited;
  int code = 0;  // exit code or signal number
};
std::string describe(ExitStatus status);

// Collects the outcome of trying launchers one after another: the first launcher failure
// is kept (later ones are dropped), the last start error replaces earlier ones.
class LaunchErrors {
 public:
  void launcher_failed(const Launcher& launcher, ExitStatus status);
  void start_failed(std::string description);
  // The description to fail with once every launcher has been tried.
  std::string final_error() const;

 private:
  std::optional<std::string> first_failure_;
  std::optional<std::string> last_start_error_;
};

}  // namespace corvellan::opener
