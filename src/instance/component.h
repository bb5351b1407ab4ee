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
// second instance forwards, with the application handle, that line and its working
// directory. The reply goes back once it returns.
using SingleInstanceCallback =
    std::function<void(shell::AppHandle app, std::vector<std::string> argv, std::string cwd)>;

// The component's init: claims the name from the configuration's identifier. A
// primary instance starts serving `callback` and gives the name up in an exit hook (so
// a relaunch finds it free); a second instance forwards its command line and ends the
// process with status 0; without a usable bus the shell goes on unguarded.
shell::ComponentInit component(SingleInstanceCallback callback);

}  // namespace corvellan::instance
