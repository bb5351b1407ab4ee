// SPDX-License-Identifier: MIT
// Asking the user from any thread: the dialog is shown on the main thread by the UI
// library while the asking thread waits for the answer.
#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "glib/ptr.h"
#include "shell/app_state.h"
#include "shell/message_dialog.h"
#include "shell/ui.h"

namespace corvellan::shell {

int AppHandle::ask(const MessageDialog& dialog) const {
  if (on_main_thread()) {
    // A nested loop until the answer: the caller's own loop is blocked meanwhile.
    std::optional<int> answer;
    GUniquePtr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
    state_->ui->present_message_dialog(dialog, [&answer, raw = loop.get()](int response) {
      answer = response;
      g_main_loop_quit(raw);
    });
    if (!answer) g_main_loop_run(loop.get());
    return answer.value_or(kResponseNone);
  }

  struct Waiter {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<int> response;
  };
  auto waiter = std::make_shared<Waiter>();
  if (state_->loop_ended) return kResponseNone;  // nobody would show it
  detail::post_to_main(*state_, [state = state_, dialog, waiter] {
    state->ui->present_message_dialog(dialog, [waiter](int response) {
      std::lock_guard lock(waiter->mutex);
      waiter->response = response;
      waiter->answered.notify_all();
    });
  });
  std::unique_lock lock(waiter->mutex);
  waiter->answered.wait(lock, [&] { return waiter->response.has_value(); });
  return *waiter->response;
}

void AppHandle::show_message_dialog(MessageDialog dialog, std::function<void(int response)> done) const {
  detail::post_to_main(*state_, [state = state_, dialog = std::move(dialog), done = std::move(done)]() mutable {
    state->ui->present_message_dialog(dialog, std::move(done));
  });
}

}  // namespace corvellan::shell
