// SPDX-License-Identifier: MIT
// Comparison program for the hand-off benchmark: a GtkApplication holding one GtkWindow
// with a WebKitWebView on CORVELLAN_DESK_URL. A second launch hands its command line to
// the first over the session bus (GApplication's own single-instance protocol) and
// ends; the first loads the target of a corvellan://auth?u=… argument in its view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static WebKitWebView* view;

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  if (view) return;
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const char* desk = g_getenv("CORVELLAN_DESK_URL");
  if (desk) webkit_web_view_load_uri(view, desk);
  gtk_widget_show_all(window);
}

static int command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer data) {
  (void)data;
  g_application_activate(app);
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(cmdline, &argc);
  for (int i = 1; i < argc; ++i) {
    if (!g_str_has_prefix(argv[i], "corvellan://auth?u=")) continue;
    char* target = g_uri_unescape_string(argv[i] + strlen("corvellan://auth?u="), NULL);
    if (target) webkit_web_view_load_uri(view, target);
    g_free(target);
    gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
  }
  g_strfreev(argv);
  return 0;
}

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new("org.corvellan.bench.handoff", G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  g_signal_connect(app, "command-line", G_CALLBACK(command_line), NULL);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
