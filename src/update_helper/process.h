// SPDX-License-Identifier: MIT
#pragma once
// Running the programs a package installation needs: each found through the search
// path and started with an argument vector (never through a shell), holding no file
// descriptor of the update helper beyond 0–2, with a clean signal mask, and waited for.
// The calling thread blocks until the program ends.

#include <string>
#include <string_view>

#include "common/result.h"
#include "update/install_plan.h"
#include "update_helper/staging.h"

namespace corvellan::update {

// How a program ended: its exit status, or 128 + the signal that ended it.
using ExitStatus = int;

// With the update helper's standard streams: the shell's standard input, and its standard
// error as both output and error (update_helper.cpp). Fails with the system's error
// text when the program cannot be started or waited for.
Result<ExitStatus> run_with_shell_streams(const Command& command);

struct CapturedRun {
  ExitStatus status = 0;
  std::string output;  // standard output, at most kCapturedOutputLimit bytes
};
inline constexpr std::size_t kCapturedOutputLimit = 64 * 1024;

// Standard input on /dev/null, standard output captured, standard error read and
// dropped (a prompt's toolkit warnings are not the shell's diagnostics).
Result<CapturedRun> run_capturing_output(const Command& command);

// `input` written to the program's standard input, which is then closed; its standard
// output and error read and dropped until it ends. Fails with the system's error text
// when the program cannot be started, the input cannot be written, or waiting fails.
Result<ExitStatus> run_with_input(const Command& command, std::string_view input);

// The shell's password helper for sudo (askpass.h): the file named
// askpass::kHelperName beside the code of the installation (the update helper
// corvellan-update, or a test program that holds it), when it is an executable file.
// Fails with the system's error text.
Result<std::string> askpass_helper();

// `command` (sudo -A …) run with SUDO_ASKPASS set to `helper`, standard input on the null
// device, standard output and error read and dropped until it ends. Meanwhile `password`
// (with its line feed) is served once on a socket in the private directory `dir` to the
// first connection from a process of this user whose parent is the started program;
// other connections are closed unanswered, and the socket is gone when this returns.
// Fails with the system's error text when the socket cannot be set up or the program
// cannot be started or waited for.
Result<ExitStatus> run_with_askpass(const Command& command, const std::string& helper, const StagingDir& dir,
                                    std::string_view password);

}  // namespace corvellan::update
