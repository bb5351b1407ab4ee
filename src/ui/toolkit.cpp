// SPDX-License-Identifier: MIT
// GTK start-up: the display and the default window icon.
#include <gtk/gtk.h>

#include "config/config.h"
#include "glib/ptr.h"
#include "ui/windows.h"

namespace corvellan::shell {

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

  // Every window created without an icon of its own gets this one.
  const auto& icon = config.default_window_icon;
  if (!icon.rgba.empty()) {
    auto pixbuf = GRefPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
  }
  return {};
}

}  // namespace corvellan::shell
