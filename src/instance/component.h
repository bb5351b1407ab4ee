// SPDX-License-Identifier: MIT
#pragma once
// The `single-instance` component: the guard, set up before any other component and
// before GTK, so a second instance ends without touching the display.

#include <functional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace corvellan::instance {

// The single-instance callback: run on the bus worker thread for every command line a
// second instance forwards, with the application handle, that line, its working
// directory and the activation token its launcher gave it ("" for none). The reply goes
// back once it returns.
using SingleInstanceCallback = std::function<void(shell::AppHandle app, std::vector<std::string> argv,
                                                  std::string cwd, std::string activation_token)>;

// The component's init: first takes the activation token this launch was given
// (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID) out of the environment, so no
// program the shell starts inherits it, leaving it only as DESKTOP_STARTUP_ID for the
// toolkit to show the first window with (GTK 3 reads that one and removes it). Then it
// claims the name from the configuration's identifier. A primary instance starts
// serving `callback` and gives the name up in an exit hook (so a relaunch finds it
// free); a second instance forwards its command line with the token and ends the
// process with status 0; without a usable bus the shell goes on unguarded.
shell::ComponentInit component(SingleInstanceCallback callback);

}  // namespace corvellan::instance
