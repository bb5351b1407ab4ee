// SPDX-License-Identifier: MIT
// Message dialogs: a GtkMessageDialog over a window, answered without blocking the loop.
#include <gtk/gtk.h>

#include "common/guard.h"
#include "shell/app_state.h"

namespace corvellan::shell {
namespace {

// Shows a MessageDialog as a modal GTK dialog and answers with the label of the button pressed.
// The work is posted to the main thread, where each button gets its index as response id. The
// labels and the callback travel in a Pending tied to the signal connection; on_response turns the
// index back into a label, hands it to the callback and destroys the dialog.
GtkMessageType message_type(MessageDialog::Kind kind) {
  switch (kind) {
    case MessageDialog::Kind::kWarning:
      return GTK_MESSAGE_WARNING;
    case MessageDialog::Kind::kError:
      return GTK_MESSAGE_ERROR;
    case MessageDialog::Kind::kInfo:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Belongs to the "response" connection, whose destroy notify deletes it when the handler goes away
// with the dialog.
struct Pending {
  std::vector<std::string> buttons;
  std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  guarded("message dialog answer failed", [&] {
    std::optional<std::string> answer;
    // With buttons "Yes" and "No", response 1 answers "No". Closing the window gives a negative
    // id, so the answer stays empty.
    if (response >= 0 && static_cast<std::size_t>(response) < pending->buttons.size())
      answer = pending->buttons[static_cast<std::size_t>(response)];
    // Once: the dialog goes, and with it this handler and `pending`.
    auto done = std::move(pending->done);
    pending->done = nullptr;
    if (done) done(std::move(answer));
  });
  // Outside the guarded call, so it does not depend on the callback having succeeded.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void AppHandle::show_message_dialog(MessageDialog dialog, std::function<void(std::optional<std::string>)> done) const {
  detail::post_to_main(*state_, [state = state_, dialog = std::move(dialog), done = std::move(done)]() mutable {
    detail::WindowEntry* parent = detail::find_window(*state, dialog.parent);
    // The message goes through "%s", so a percent sign in it is shown as it is.
    GtkWidget* widget = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window) : nullptr,
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               message_type(dialog.kind), GTK_BUTTONS_NONE, "%s",
                                               dialog.message.c_str());
    if (!dialog.title.empty()) gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
    if (!dialog.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(widget), 0);
    g_signal_connect_data(
        widget, "response", G_CALLBACK(on_response), new Pending{std::move(dialog.buttons), std::move(done)},
        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_widget_show(widget);
  });
}

}  // namespace corvellan::shell
