// SPDX-License-Identifier: MIT
#pragma once
// A desktop notification through org.freedesktop.Notifications (the Desktop
// Notifications Specification), for programs that have no window to say something in.

#include <string_view>

namespace corvellan::host {

// Shows `summary` and `body` as a notification of critical urgency, through the session
// bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus). GIO is loaded at run time,
// so a program that links no GLib (the AppImage's runtime) can call it. True when the
// notification service took it; false without GIO, a bus, or a service on it, or after
// `timeout_ms` without an answer. Texts that are not UTF-8 are not sent.
bool notify_desktop(std::string_view summary, std::string_view body, int timeout_ms = 3000);

}  // namespace corvellan::host
