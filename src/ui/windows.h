// SPDX-License-Identifier: MIT
#pragma once
// Inside libcorvellan-ui.so: the GTK windows and web views behind the Ui interface.
// Main thread only.

#include <string>
#include <string_view>

#include "common/result.h"
#include "ui/shell_names.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace corvellan::ui {

Result<void> init_toolkit(const char* program, const config::Config& config);
// gtk_window_present, with `activation_token` (when not empty) handed to the display
// backend first: on Wayland it is the token of xdg_activation_v1.activate, on X11 the
// window's startup id (toolkit.cpp).
void present_window(GtkWindow* window, std::string_view activation_token);
Result<void> create_window(AppState& state, const WindowDescription& description);
void show_window(std::string_view label);
// gtk_window_present, with the activation token first handed to the backend when given.
void focus_window(std::string_view label, std::string_view activation_token = {});
// A new xdg-activation token for a program about to be started, or "" (not Wayland).
std::string launch_activation_token();
void eval_in_window(std::string_view label, std::string script);
// The web view of the window `label`, or nullptr; the label of a window's web view, or "".
WebKitWebView* window_view(std::string_view label);
std::string window_label_of(WebKitWebView* view);
// The URI of the document the window `label` shows: the one its latest load committed
// to, as it was then; "" before the first commit. A load still in progress (a redirect's
// target, say) never counts.
std::string window_committed_uri(std::string_view label);
// Whether the window `label` shows the shell's own page for a desk it could not reach
// (on the desk's URL; window_committed_uri then gives about:blank).
bool window_shows_offline_page(std::string_view label);

}  // namespace corvellan::ui
