// SPDX-License-Identifier: MIT
#pragma once
// Message dialogs: a question put to the user in a native, modal information dialog
// without a parent window, asked through AppHandle::ask from any thread. Only dialog.cpp,
// in libcorvellan-ui.so, includes the toolkit.

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace corvellan::shell {

// Response ids, the toolkit's own numbers.
inline constexpr int kResponseNone = -1;         // destroyed without an answer, or never shown
inline constexpr int kResponseDeleteEvent = -4;  // closed with the window's close control
inline constexpr int kResponseOk = -5;
inline constexpr int kResponseCancel = -6;

struct MessageDialog {
  enum class Kind { kInfo, kWarning, kError };
  Kind kind = Kind::kInfo;
  std::string parent;  // the label of the window it is modal to; empty = no parent
  std::string title;
  std::string text;            // the primary text
  std::string secondary_text;  // shown literally, never read as a format
  struct Button {
    std::string label;
    int response;
  };
  std::vector<Button> buttons;  // added in this order
  std::optional<int> default_response;  // the button that Return presses, if any
};

namespace detail {
// In libcorvellan-ui.so. Builds and shows the dialog (main thread): of its kind, modal
// (to its parent window when that exists, and destroyed with it), no standard buttons,
// every label of its message area selectable. `on_answer` runs once,
// on the main thread, with the response of the button or close control, or with
// kResponseNone when the dialog is destroyed without one; the dialog is destroyed as
// soon as it has answered. Returns the dialog window.
GtkWidget* present_message_dialog(const MessageDialog& dialog, std::function<void(int response)> on_answer);
}  // namespace detail

}  // namespace corvellan::shell
