// SPDX-License-Identifier: MIT
// GTK start-up: the display and the default window icon; bringing a window forward with
// the desktop's activation token, and asking for one for a program the shell starts.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <charconv>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "glib/ptr.h"
#include "ui/windows.h"

namespace corvellan::ui {
namespace {

// The X server time a startup notification id carries after its last "_TIME", or
// GDK_CURRENT_TIME when it carries none.
guint32 startup_time(std::string_view id) {
  const auto at = id.rfind("_TIME");
  if (at == std::string_view::npos) return GDK_CURRENT_TIME;
  const std::string_view digits = id.substr(at + 5);
  std::uint32_t time = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  if (error != std::errc() || end != digits.data() + digits.size()) return GDK_CURRENT_TIME;
  return time;
}

}  // namespace

void present_window(GtkWindow* window, std::string_view activation_token) {
  if (activation_token.empty()) {
    gtk_window_present(window);
    return;
  }
  const std::string token(activation_token);
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    // Presenting activates with the display's startup id and forgets it. Without one,
    // GTK makes a token of its own, which carries no user action: GNOME then shows
    // "… is ready" instead of the window.
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    gtk_window_present(window);
    return;
  }
#endif
  // X11: the id becomes the window's _NET_STARTUP_ID and its time the window's user time,
  // and GTK broadcasts the startup sequence's "remove" message (the window is mapped);
  // presenting at the launch's time gets past focus-stealing prevention.
  gtk_window_set_startup_id(window, token.c_str());
  gtk_window_present_with_time(window, startup_time(token));
}

std::string launch_activation_token() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_WAYLAND_DISPLAY(display)) return {};
  // The Wayland backend asks the compositor for a token (xdg_activation_v1), tied to the
  // user's last click and the focused window. GLib wants the program being started; the
  // backend does not look at it.
  auto context = GRefPtr<GdkAppLaunchContext>::adopt(gdk_display_get_app_launch_context(display));
  auto program = GRefPtr<GAppInfo>::adopt(
      g_app_info_create_from_commandline("xdg-open", nullptr, G_APP_INFO_CREATE_NONE, nullptr));
  if (!context || !program) return {};
  GUniquePtr<char> token(
      g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context.get()), program.get(), nullptr));
  return token ? std::string(token.get()) : std::string();
#else
  return {};
#endif
}

Result<void> init_toolkit(const char* program, const config::Config& config) {
  // GTK sees only the program name: the shell's own arguments are not toolkit options.
  int argc = 1;
  char* args[] = {const_cast<char*>(program), nullptr};
  char** argv = args;
  // Named after the application id, the program's X11 window class (WM_CLASS) and its
  // Wayland app id equal the installed desktop entry's name, so docks show its icon.
  // GTK derives a capitalised class from the name while it starts: set it afterwards.
  const std::string app_id(config.identifier);
  g_set_prgname(app_id.c_str());
  GUniquePtr<GError> error;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, out(error))) {
    std::string message = "Failed to initialize gtk backend!";
    if (error) {
      message += ": ";
      message += error->message;
    }
    return unexpected(std::move(message));
  }
  gdk_set_program_class(app_id.c_str());
  // GTK has taken the launch's startup id (the single-instance component left the token
  // there) and removed it; make sure no program the shell starts inherits it.
  g_unsetenv("DESKTOP_STARTUP_ID");

  // Every window created without an icon of its own gets this one.
  const auto& icon = config.default_window_icon;
  if (!icon.rgba.empty()) {
    auto pixbuf = GRefPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
  }
  return {};
}

}  // namespace corvellan::ui
