// SPDX-License-Identifier: MIT
#pragma once
// The executable's half of the window-shell layer as this library sees it: the names of
// what it implements (shell/ui.h) and calls back into (the executable exports them).

#include "shell/app_state.h"
#include "shell/message_dialog.h"

namespace corvellan::ui {

using shell::AppHandle;
using shell::CommandReply;
using shell::MessageDialog;
using shell::NavigationDecision;
using shell::NavigationHandler;
using shell::WindowDescription;
using shell::detail::AppState;
using shell::detail::Component;

}  // namespace corvellan::ui
