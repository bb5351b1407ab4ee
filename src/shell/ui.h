// SPDX-License-Identifier: MIT
#pragma once
// The half of the window-shell layer that needs GTK and WebKit, and what runs beside it
// only in a primary instance with a window: the update cycle with its TLS, signature and
// archive libraries. It lives in libcorvellan-ui.so, which the builder loads once this
// process turns out to be the primary instance, so a second launch forwards its command
// line without mapping any of it.
//
// Every call comes from the main thread unless said otherwise. The library reaches back
// into the executable's own half (AppHandle, the main loop) directly: the executable
// exports its symbols for it.

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/app.h"
#include "shell/message_dialog.h"

namespace corvellan::shell {

namespace detail {
struct AppState;
}

class Ui {
 public:
  virtual ~Ui() = default;

  // Initialises GTK with only `program` as its arguments and gives windows the
  // configuration's icon. The error reads "Failed to initialize gtk backend!…".
  virtual Result<void> init(const char* program, const config::Config& config) = 0;

  // A GtkWindow holding a WebKitWebView, loading the description's URL, with the
  // components' page scripts placed before the window's own.
  virtual Result<void> create_window(detail::AppState& state, const WindowDescription& description) = 0;
  virtual void show(std::string_view label) = 0;
  // Presents the window; with `activation_token` (not empty) as the desktop's permission
  // to bring it forward (AppHandle::Window::set_focus).
  virtual void focus(std::string_view label, std::string_view activation_token) = 0;
  // AppHandle::new_activation_token: "" where the platform gives none.
  virtual std::string new_activation_token() = 0;
  // Runs `script` in the window's page, or holds it until the first load commits.
  virtual void eval(std::string_view label, std::string script) = 0;

  // Shows `dialog` (shell/message_dialog.h); `on_answer` runs once on the main thread with the
  // response (kResponseNone when the dialog is destroyed without one).
  virtual void present_message_dialog(const MessageDialog& dialog, std::function<void(int response)> on_answer) = 0;

  // The update cycle, on a worker thread.
  virtual void run_update_cycle(AppHandle app) = 0;
};

// The library's exported functions: its Ui, and the build identity it was made with
// (shell/build_identity.h), which must be this executable's.
using UiEntry = Ui* (*)();
inline constexpr const char* kUiEntry = "corvellan_ui";
using UiBuildIdentity = const char* (*)();
inline constexpr const char* kUiBuildIdentity = "corvellan_ui_build_identity";
inline constexpr const char* kUiLibrary = "libcorvellan-ui.so";

namespace detail {
// The loaded library's Ui, or the loader's error ("cannot load libcorvellan-ui.so: …").
Result<Ui*> load_ui();
// The window `label` is gone (its destroy signal): ends the loop when it was the last.
void window_closed(AppState& state, std::string_view label);
}  // namespace detail

}  // namespace corvellan::shell
