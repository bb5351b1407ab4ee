// SPDX-License-Identifier: MIT
// Message dialogs as GTK shows them (in libcorvellan-ui.so).
#include "ui/dialog.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "common/guard.h"
#include "glib/ptr.h"
#include "ui/windows.h"

namespace corvellan::ui {
namespace {

// Shared by the dialog's two signal handlers: the answer is given once.
struct Answer {
  std::function<void(int)> on_answer;
  bool given = false;
  void give(int response) {
    if (given) return;
    // Set before the call: if on_answer itself destroys the dialog, the nested "destroy" handler
    // finds the answer given and does not call it a second time.
    given = true;
    on_answer(response);
  }
};

GtkMessageType message_type(MessageDialog::Kind kind) {
  switch (kind) {
    case MessageDialog::Kind::kWarning:
      return GTK_MESSAGE_WARNING;
    case MessageDialog::Kind::kError:
      return GTK_MESSAGE_ERROR;
    case MessageDialog::Kind::kInfo:
      // With no default case, a compiler's switch warnings can point out a Kind added later; kInfo
      // shares the fallback below.
      break;
  }
  return GTK_MESSAGE_INFO;
}

void make_labels_selectable(GtkWidget* message_area) {
  // The list is this function's to free, the widgets in it are not. Only direct children are
  // looked at, not labels nested deeper.
  GUniquePtr<GList> children(gtk_container_get_children(GTK_CONTAINER(message_area)));
  for (GList* child = children.get(); child != nullptr; child = child->next) {
    if (GTK_IS_LABEL(child->data)) gtk_label_set_selectable(GTK_LABEL(child->data), TRUE);
  }
}

// Connects `handler` with its own reference to the shared answer, dropped with the
// connection.
template <typename Handler>
void connect(GtkWidget* widget, const char* signal, const std::shared_ptr<Answer>& answer, Handler handler) {
  // A signal carries one raw pointer, so a shared_ptr copy goes on the heap and the closure's
  // destroy notify deletes it.
  g_signal_connect_data(widget, signal, G_CALLBACK(handler), new std::shared_ptr<Answer>(answer),
                        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); },
                        GConnectFlags(0));
}

}  // namespace

// A button's response is passed on first and the dialog destroyed after it; the "destroy" that
// follows is then ignored. When the dialog goes without a response, as with its parent, "destroy"
// is the only signal and on_answer gets kResponseNone.
GtkWidget* present_message_dialog(const MessageDialog& description, std::function<void(int response)> on_answer) {
  GtkWindow* parent = nullptr;
  // With no parent named, or no view under that name, `parent` stays null and the dialog stands on
  // its own.
  if (WebKitWebView* view = description.parent.empty() ? nullptr : window_view(description.parent)) {
    parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  }
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | (parent ? GTK_DIALOG_DESTROY_WITH_PARENT : 0));
  // The texts go in through "%s": they are never read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, flags, message_type(description.kind), GTK_BUTTONS_NONE, "%s",
                                             description.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), description.title.c_str());
  if (!description.secondary_text.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", description.secondary_text.c_str());
  }
  make_labels_selectable(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog)));
  for (const auto& button : description.buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.label.c_str(), button.response);
  }
  // Comes after the buttons, since GTK looks for the response among those already added.
  if (description.default_response) gtk_dialog_set_default_response(GTK_DIALOG(dialog), *description.default_response);

  auto answer = std::make_shared<Answer>(Answer{std::move(on_answer)});
  // The unary plus turns the lambda into a plain function pointer, which the G_CALLBACK cast
  // needs.
  connect(dialog, "response", answer, +[](GtkDialog* self, gint response, gpointer data) {
    guarded("message dialog response handler", [&] {
      (*static_cast<std::shared_ptr<Answer>*>(data))->give(response);
      // Must follow give(): destroying first would report kResponseNone in place of the button's
      // response.
      gtk_widget_destroy(GTK_WIDGET(self));
    });
  });
  connect(dialog, "destroy", answer, +[](GtkWidget*, gpointer data) {
    guarded("message dialog destroy handler",
            [&] { (*static_cast<std::shared_ptr<Answer>*>(data))->give(shell::kResponseNone); });
  });
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return dialog;
}


}  // namespace corvellan::ui
