// SPDX-License-Identifier: MIT
#pragma once
// A message dialog as a plain value: a question put to the user in a native, modal
// dialog, asked through AppHandle::ask from any thread. Both halves include it; only the
// UI library (ui/dialog.h) shows one.

#include <optional>
#include <string>
#include <vector>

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

}  // namespace corvellan::shell
