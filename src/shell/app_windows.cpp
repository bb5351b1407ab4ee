// SPDX-License-Identifier: MIT
// Windows as the application sees them: creation from a description and window handles
// usable from any thread. The GTK side of them lives in libcorvellan-ui.so.
#include "shell/app_state.h"
#include "shell/ui.h"

namespace corvellan::shell {

using detail::AppState;

void Window::show() const {
  // The task owns a copy of the label and a share of the state, so both outlive this handle while
  // it waits in the queue.
  detail::post_to_main(*state_, [state = state_, label = label_] { state->ui->show(label); });
}

void Window::set_focus(std::string activation_token) const {
  detail::post_to_main(*state_, [state = state_, label = label_, token = std::move(activation_token)] {
    state->ui->focus(label, token);
  });
}

void Window::eval(std::string script) const {
  // Without mutable the captured script would be const, and the move below would copy it.
  detail::post_to_main(*state_, [state = state_, label = label_, script = std::move(script)]() mutable {
    state->ui->eval(label, std::move(script));
  });
}

std::string AppHandle::new_activation_token() const {
  // The thread test comes first, so another thread returns here without reading ui, which is null
  // until build has loaded the library.
  if (!on_main_thread() || state_->ui == nullptr) return {};
  return state_->ui->new_activation_token();
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(state_->labels_mutex);
  if (!state_->live_labels.contains(label)) return std::nullopt;
  // The lock ends with this return, so the window may be gone before the caller uses the handle.
  return Window(state_, std::string(label));
}

Result<void> App::create_window(const WindowDescription& d) {
  AppState& state = *state_;
  {
    // The lock covers just the lookup: the mutex is not recursive, so a get_window call during
    // creation would deadlock if it were still held.
    std::lock_guard lock(state.labels_mutex);
    if (state.live_labels.contains(d.label)) return unexpected("a window labelled " + d.label + " already exists");
  }
  if (auto created = state.ui->create_window(state, d); !created) return created;
  // Added after success, so a failed creation does not take up the label here.
  std::lock_guard lock(state.labels_mutex);
  state.live_labels.insert(d.label);
  return {};
}

}  // namespace corvellan::shell
