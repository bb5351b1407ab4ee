// SPDX-License-Identifier: MIT
#pragma once
// Starting launcher programs: the process half of the external opener.

#include <chrono>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "opener/launchers.h"

namespace corvellan::opener {

// How long a launcher may run before it counts as having taken the URL.
inline constexpr std::chrono::milliseconds kLaunchGracePeriod{250};
// The longest sleep between two polls of a launcher's exit status.
inline constexpr std::chrono::milliseconds kPollInterval{10};

// Tries `launchers` in order. Each is found on PATH and started with an argument vector
// (never through a shell), its standard streams on /dev/null, in a new session, with the
// shell's environment but the AppImage runtime's variables of the shell's own image
// (desktop_environment in common/spawn.h) and with its extra entries. It
// succeeds as soon as a launcher exits with status 0 or is still running after the grace
// period (a waiter thread then reaps it). Otherwise it fails with the first "Launcher …
// failed with …" error, or else the last start error. Blocks the calling thread.
Result<void> run_launchers(const std::vector<Launcher>& launchers);

// Hands `target` to the desktop's default handler: run_launchers over launcher_list,
// with the WSL launcher first when running under the Windows Subsystem for Linux. A
// non-empty `activation_token` (one the shell asked of the desktop for this launch) is
// given to the launcher as XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID, which it passes
// on to the program that takes the URL, so that its window may come to the front.
Result<void> open_with_default_handler(std::string_view target, std::string_view activation_token = {});

}  // namespace corvellan::opener
