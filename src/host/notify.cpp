// SPDX-License-Identifier: MIT
#include "host/notify.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.h"

namespace corvellan::host {
namespace {

// The few GIO and GLib functions used, by their C signatures (GLib's ABI is stable);
// every handle stays opaque.
struct GError {
  // GLib makes and frees this struct, and only its pointer is passed along here; the fields mirror
  // GLib's layout, in which the domain is a 32-bit GQuark.
  std::uint32_t domain;
  int code;
  char* message;
};
using NewForAddressSync = void* (*)(const char* address, unsigned flags, void* observer, void* cancellable,
                                    GError** error);
using CallSync = void* (*)(void* connection, const char* bus_name, const char* object_path, const char* interface,
                           const char* method, void* parameters, const void* reply_type, unsigned flags,
                           int timeout_ms, void* cancellable, GError** error);
using NewParsed = void* (*)(const char* format, ...);
using Unref = void (*)(void*);
using ErrorFree = void (*)(GError*);

constexpr unsigned kAuthenticationClient = 1u << 0;  // G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
// Makes GIO send the Hello call while connecting, which a message bus demands before it passes on
// any other message.
constexpr unsigned kMessageBusConnection = 1u << 3;  // G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION

// The session bus's address without GIO's own fallback, which may start a bus
// (dbus-launch) when none runs.
std::string session_bus_address() {
  // A variable that is set but empty counts as unset. A value is returned without escaping, since
  // it already is a D-Bus address.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st;
  // A plain file or folder named "bus" is turned down here. A socket on which nothing listens
  // passes, and fails later when connecting.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  // A D-Bus address escapes every byte but a few with %XX.
  std::string address = "unix:path=";
  // The byte is unsigned so that c >> 4 stays within 0 to 15: 0xC3 becomes "%c3", where a negative
  // char would index before kHex. A space becomes "%20".
  for (unsigned char c : socket) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '/' || c == '.' || c == '\\';
    if (plain) {
      address += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      address += '%';
      address += kHex[c >> 4];
      address += kHex[c & 0xF];
    }
  }
  return address;
}

}  // namespace

bool notify_desktop(std::string_view summary, std::string_view body, int timeout_ms) {
  // GVariant and D-Bus strings have to be UTF-8, so this is settled before anything is loaded or
  // connected.
  if (!is_valid_utf8(summary) || !is_valid_utf8(body)) return false;
  const std::string address = session_bus_address();
  if (address.empty()) return false;
  // Kept loaded: GIO's threads outlive any call.
  void* gio = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!gio) return false;
  const auto new_for_address = reinterpret_cast<NewForAddressSync>(::dlsym(gio, "g_dbus_connection_new_for_address_sync"));
  const auto call = reinterpret_cast<CallSync>(::dlsym(gio, "g_dbus_connection_call_sync"));
  // The g_variant functions live in GLib and g_object_unref in GObject, but dlsym also searches
  // the dependencies of the handle it is given, so GIO's is enough.
  const auto new_parsed = reinterpret_cast<NewParsed>(::dlsym(gio, "g_variant_new_parsed"));
  const auto variant_unref = reinterpret_cast<Unref>(::dlsym(gio, "g_variant_unref"));
  const auto object_unref = reinterpret_cast<Unref>(::dlsym(gio, "g_object_unref"));
  const auto error_free = reinterpret_cast<ErrorFree>(::dlsym(gio, "g_error_free"));
  if (!new_for_address || !call || !new_parsed || !variant_unref || !object_unref || !error_free) return false;

  // GLib wants the error pointer to be null on entry. Both calls can share it because a failed
  // connection returns before the second one.
  GError* error = nullptr;
  void* connection = new_for_address(address.c_str(), kAuthenticationClient | kMessageBusConnection, nullptr,
                                     nullptr, &error);
  if (!connection) {
    if (error) error_free(error);
    return false;
  }
  // The %s in the format reads a C string, and a string_view need not end in a zero byte, hence
  // the copies.
  const std::string summary_text(summary);
  const std::string body_text(body);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  void* parameters = new_parsed("(%s, @u 0, 'dialog-error', %s, %s, @as [], "
                                "{'urgency': <byte 2>, 'desktop-entry': <'org.corvellan.desktop'>}, @i -1)",
                                "Corvellan Core", summary_text.c_str(), body_text.c_str());
  // The parameters are a floating reference that this call consumes, so they are not released
  // here, while the reply belongs to the caller. A timeout and an error from the service both give
  // a null reply.
  void* reply = call(connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     "org.freedesktop.Notifications", "Notify", parameters, nullptr, 0, timeout_ms, nullptr, &error);
  const bool shown = reply != nullptr;
  if (reply) variant_unref(reply);
  if (error) error_free(error);
  object_unref(connection);
  return shown;
}

}  // namespace corvellan::host
