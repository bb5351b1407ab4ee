// SPDX-License-Identifier: MIT
#pragma once
// Showing a message dialog (shell/message_dialog.h) with the toolkit, in
// libcorvellan-ui.so.

#include <functional>

#include "ui/shell_names.h"

typedef struct _GtkWidget GtkWidget;

namespace corvellan::ui {

// In libcorvellan-ui.so. Builds and shows the dialog (main thread): of its kind, modal
// (to its parent window when that exists, and destroyed with it), no standard buttons,
// every label of its message area selectable. `on_answer` runs once,
// on the main thread, with the response of the button or close control, or with
// kResponseNone when the dialog is destroyed without one; the dialog is destroyed as
// soon as it has answered. Returns the dialog window.
GtkWidget* present_message_dialog(const MessageDialog& dialog, std::function<void(int response)> on_answer);

}  // namespace corvellan::ui
