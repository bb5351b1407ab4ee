// SPDX-License-Identifier: MIT
#pragma once
// The main window's navigation handler: the navigation decision wired to the web view.

#include <string>

#include "shell/app.h"

namespace corvellan::nav {

// A handler holding its own copies of the application handle and the allowed origin
// text. For each navigation action it parses the request URI (an unparsable one goes
// ahead), decides, hands the decision's target to open external before answering,
// writes the decision's line, and answers allow or cancel.
shell::NavigationHandler navigation_policy(shell::AppHandle app, std::string allowed_origin);

}  // namespace corvellan::nav
