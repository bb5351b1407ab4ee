// SPDX-License-Identifier: MIT
// The restart prompt as a real GTK dialog (under Xvfb): its type, texts, labels and
// buttons, each way it can be answered, and AppHandle::ask from a worker thread and from
// the main thread.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "config/config.h"
#include "shell/app.h"
#include "shell/message_dialog.h"
#include "ui/dialog.h"
#include "ui/update_cycle.h"

// The font library keeps its caches for the life of the process; they are not leaks of
// this program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace corvellan::ui {
namespace {

class Prompt : public testing::Test {
 protected:
  // Runs for each suite deriving from this one; the application is built once.
  static void SetUpTestSuite() {
    // A failed build leaves its message in reason_, so the next suite skips its tests instead of
    // trying again.
    if (app_ || !reason_.empty()) return;
    char program[] = "prompt_test";
    char* args[] = {program, nullptr};
    static shell::Builder::BuildError error;
    shell::Builder builder;
    app_ = builder.build(config::app_config(), 1, args, error).release();  // lives as long as the process
    if (!app_) reason_ = error.message;
  }
  void SetUp() override {
    // Skipping in SetUp() also skips the test's body, which is why the tests use app_ without
    // checking it.
    if (!app_) GTEST_SKIP() << "no display: " << reason_;
  }

  // Runs the default main context until `done` holds (or 20 s have passed).
  static bool iterate_until(const std::function<bool()>& done) {
    // The monotonic clock counts microseconds and is not moved by changes to the system time.
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!done()) {
      if (g_get_monotonic_time() > deadline) return false;
      // FALSE makes this return at once when nothing is pending. A blocking call could wait past
      // the deadline, since the loop checks it only between iterations; the short sleep below
      // keeps the loop from spinning.
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return true;
  }

  // The shown toplevel titled "Update ready", if any.
  static GtkWidget* find_prompt() {
    // The list belongs to the caller and is freed below; the windows in it do not, so they are not
    // released.
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = all; w; w = w->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
      // A window may have no title, and a string_view must not be built from null. Visibility is
      // required too, so a hidden dialog counts as gone.
      if (title && std::string_view(title) == "Update ready" && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        found = GTK_WIDGET(w->data);
    }
    g_list_free(all);
    return found;
  }

  // Static members of the base class, so the suites deriving from it share one application and one
  // failure reason.
  static inline shell::App* app_ = nullptr;
  static inline std::string reason_;
};

// A missing button gives a text that fails the comparison readably, rather than a null passed to
// GTK.
std::string label_of(GtkWidget* button) { return button ? gtk_button_get_label(GTK_BUTTON(button)) : "(none)"; }

TEST_F(Prompt, AsDescribed) {
  int answer = 0;
  GtkWidget* dialog = present_message_dialog(restart_prompt("0.5.0"), [&](int r) { answer = r; });
  ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(dialog));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Update ready");
  GtkMessageType type;
  gchar *text = nullptr, *secondary = nullptr;
  // Both start as TRUE, so the checks for FALSE below pass only if the properties were really
  // read.
  gboolean markup = TRUE, secondary_markup = TRUE;
  // g_object_get() returns copies of the strings, hence the two g_free() calls below.
  g_object_get(dialog, "message-type", &type, "text", &text, "secondary-text", &secondary, "use-markup", &markup,
               "secondary-use-markup", &secondary_markup, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_INFO);
  EXPECT_STREQ(text, "Update ready");
  EXPECT_STREQ(secondary, "Corvellan Core 0.5.0 is ready. Restart now to apply the update?");
  EXPECT_FALSE(markup);
  EXPECT_FALSE(secondary_markup);
  g_free(text);
  g_free(secondary);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(dialog));

  // Every label of the message area can be selected and copied.
  GList* labels = gtk_container_get_children(
      GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
  // Counting keeps the loop from passing on an empty area: there must be two labels, the text and
  // the secondary text.
  int selectable = 0;
  for (GList* l = labels; l; l = l->next) {
    if (GTK_IS_LABEL(l->data)) {
      EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(l->data)));
      ++selectable;
    }
  }
  g_list_free(labels);
  EXPECT_EQ(selectable, 2);

  // "Restart" (OK) then "Later" (cancel), and no other button.
  GtkWidget* restart = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* later = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(label_of(restart), "Restart");
  EXPECT_EQ(label_of(later), "Later");
  ASSERT_NE(restart, nullptr);
  // The button's siblings come in the order they were packed. The length is asserted before
  // buttons->next is followed.
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(restart)));
  ASSERT_EQ(g_list_length(buttons), 2u);
  EXPECT_EQ(buttons->data, restart);
  EXPECT_EQ(buttons->next->data, later);
  g_list_free(buttons);

  GtkWidget* watched = dialog;
  // GObject sets watched to null when the dialog goes away. The pointer in dialog itself would
  // keep its old value and could not tell.
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&watched));
  // The click is handled before this call returns: the answer and the destruction are both checked
  // without running the main loop.
  gtk_button_clicked(GTK_BUTTON(restart));
  EXPECT_EQ(answer, shell::kResponseOk);
  EXPECT_EQ(watched, nullptr) << "the dialog is destroyed once it has answered";
}

TEST_F(Prompt, SecondaryTextIsNeverAFormat) {
  // If the version reached a printf-style format, %s would read and %n would write through
  // arguments that don't exist; as markup, the <b> tags would vanish. The text must come out
  // unchanged.
  GtkWidget* dialog = present_message_dialog(restart_prompt("%s%n<b>1</b>"), [](int) {});
  gchar* secondary = nullptr;
  g_object_get(dialog, "secondary-text", &secondary, nullptr);
  EXPECT_STREQ(secondary, "Corvellan Core %s%n<b>1</b> is ready. Restart now to apply the update?");
  g_free(secondary);
  // Destroying an unanswered dialog still calls the callback, with kResponseNone, as the table
  // below checks.
  gtk_widget_destroy(dialog);
}

struct AnswerCase {
  const char* name;
  std::function<void(GtkWidget*)> act;
  // One of the shell's response codes, although act answers with GTK's.
  int expected;
};
class Answers : public Prompt, public testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, EachWayOfAnswering) {
  // answers counts the calls, because closing a dialog both responds and destroys it, and must not
  // report twice.
  int answer = 0, answers = 0;
  GtkWidget* dialog = present_message_dialog(restart_prompt("0.5.0"), [&](int r) {
    answer = r;
    ++answers;
  });
  GetParam().act(dialog);
  // Not every way answers at once: gtk_window_close() sends its delete event from the main loop,
  // so the loop has to run before there is an answer.
  ASSERT_TRUE(iterate_until([&] { return answers > 0; }));
  EXPECT_EQ(answer, GetParam().expected);
  // Running on until the dialog has gone gives a wrong second answer time to arrive before the
  // count is checked.
  iterate_until([] { return find_prompt() == nullptr; });
  EXPECT_EQ(find_prompt(), nullptr);
  EXPECT_EQ(answers, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    testing::Values(
        AnswerCase{"restart", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK); },
                   shell::kResponseOk},
        AnswerCase{"later",
                   [](GtkWidget* d) {
                     // Clicking the button, unlike emitting the response as the row above does,
                     // also shows that the button is connected to it.
                     gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL)));
                   },
                   shell::kResponseCancel},
        // The window's close control, as a window manager sends it.
        AnswerCase{"closed", [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }, shell::kResponseDeleteEvent},
        AnswerCase{"destroyed_unanswered", [](GtkWidget* d) { gtk_widget_destroy(d); }, shell::kResponseNone}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Prompt, AskedFromAWorkerThread) {
  const shell::AppHandle handle = app_->handle();
  // Written by the worker and read here while it may still run, hence atomic; 0 means that there
  // is no answer yet.
  std::atomic<int> answer{0};
  std::thread worker([&] { answer = handle.ask(restart_prompt("0.5.0")); });
  GtkWidget* dialog = nullptr;
  // The worker is blocked in ask(), so this thread has to run the main loop for the dialog to
  // appear.
  ASSERT_TRUE(iterate_until([&] { return (dialog = find_prompt()) != nullptr; }));
  EXPECT_EQ(answer, 0) << "the worker waits for the answer";
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // The main loop no longer runs here, so the answer must reach the worker from within
  // gtk_dialog_response(); if it needed another iteration, the join would wait forever.
  worker.join();
  EXPECT_EQ(answer, shell::kResponseCancel);
}

TEST_F(Prompt, AskedFromTheMainThread) {
  const shell::AppHandle handle = app_->handle();
  // Queued before ask(), which does not return until it is answered. The test therefore needs
  // ask() to run the main loop itself when called on the main thread.
  g_idle_add(
      [](gpointer) -> gboolean {
        GtkWidget* dialog = find_prompt();
        // Called before the dialog is shown, the source stays installed and tries again; it is
        // removed once it has answered.
        if (!dialog) return G_SOURCE_CONTINUE;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  EXPECT_EQ(handle.ask(restart_prompt("0.5.0")), shell::kResponseOk);
}

}  // namespace
}  // namespace corvellan::ui
