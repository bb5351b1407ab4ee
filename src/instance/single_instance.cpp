// SPDX-License-Identifier: MIT
#include "instance/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/guard.h"
#include "common/log.h"
#include "common/system.h"
#include "common/utf8.h"
#include "glib/ptr.h"
#include "instance/bus_names.h"

namespace corvellan::instance {
namespace {

constexpr char kIntrospection[] =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg name='argv' type='as' direction='in'/>"
    "      <arg name='cwd' type='s' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// Request flag and replies of org.freedesktop.DBus.RequestName.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kExists = 3;

// The instance lock of the primary instance: its connection, which owns the name and
// carries the object, and the worker thread's context. Lives until the process ends.
struct Lock {
  GRefPtr<GDBusConnection> connection;
  GUniquePtr<GMainContext> context;
  std::string name;
  guint registration = 0;
  std::once_flag serving;
  std::mutex mutex;  // guards `callback` and the release
  Callback callback;
  bool released = false;
};

// Set once by claim() on the main thread before anything can read it; never freed, since
// the worker thread may run until the process exits.
Lock* g_lock = nullptr;

// Parsed once and kept for the life of the process, like the registration using it.
GDBusInterfaceInfo* interface_info() {
  static const GUniquePtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  return node->interfaces[0];
}

// The uid of a connection on the bus, asked of the bus itself.
std::optional<guint32> sender_uid(GDBusConnection* connection, const char* sender) {
  GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!reply) return std::nullopt;
  guint32 uid = 0;
  g_variant_get(reply.get(), "(u)", &uid);
  return uid;
}

// Runs on the worker thread: the context the object was registered in.
void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer user_data) {
  auto* lock = static_cast<Lock*>(user_data);
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No such method: %s", method);
    return;
  }
  // Everyone on the bus can reach the name; only the user's own processes may hand
  // the shell a command line.
  const auto uid = sender ? sender_uid(connection, sender) : std::nullopt;
  if (!uid || *uid != getuid()) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                          "ExecuteCallback is only open to the same user");
    return;
  }

  // A callback that fails refuses the call, so the second launch reports it.
  const bool handled = guarded("single-instance callback failed", false, [&] {
    Callback callback;
    {
      std::lock_guard guard(lock->mutex);
      callback = lock->callback;
    }
    std::vector<std::string> argv;
    GVariantIter* iter_out = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(parameters, "(as&s)", &iter_out, &cwd);
    GUniquePtr<GVariantIter> iter(iter_out);
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter.get(), "&s", &arg)) argv.emplace_back(arg);
    if (callback) callback(std::move(argv), cwd);
    return true;
  });
  if (handled) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                          "the running shell could not handle the command line");
  }
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

GRefPtr<GDBusConnection> open_session_bus(GError** error) {
  GUniquePtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error));
  if (!address) return {};
  return GRefPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
}

Result<Claim> forward(const std::string& name, const std::string& path,
                      const std::vector<std::string>& argv) {
  GUniquePtr<GError> error;
  auto connection = open_session_bus(out(error));
  if (!connection) return unexpected(message_or(error, "cannot connect to the session bus"));

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& arg : argv) {
    g_variant_builder_add(&args, "s", utf8_lossy(arg).c_str());
  }
  const std::string cwd = utf8_lossy(working_directory());
  // No client-side time-out: the running shell answers once it has handled the line.
  GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      connection.get(), name.c_str(), path.c_str(), std::string(kInterface).c_str(),
      std::string(kMethod).c_str(), g_variant_new("(ass)", &args, cwd.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, out(error)));
  if (!reply) {
    return unexpected(std::string("failed to forward arguments to the running instance: ") +
                      message_or(error, "no reply"));
  }
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return Claim::kForwarded;
}

}  // namespace

Result<Claim> claim(std::string_view identifier, const std::vector<std::string>& argv) {
  const std::string name = well_known_name(identifier);
  const std::string path = object_path(name);
  if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str())) {
    return unexpected("'" + name + "' is not a valid D-Bus well-known name");
  }
  if (!g_variant_is_object_path(path.c_str())) {
    return unexpected("'" + path + "' is not a valid D-Bus object path");
  }

  // Any failure from here to the name request means running without a guard, silently.
  auto connection = open_session_bus(nullptr);
  if (!connection) return Claim::kUnguarded;

  auto lock = std::make_unique<Lock>();
  lock->context.reset(g_main_context_new());
  lock->name = name;
  // Method calls are dispatched in the context that is thread-default at registration:
  // the worker thread's, never the main thread's.
  g_main_context_push_thread_default(lock->context.get());
  lock->registration = g_dbus_connection_register_object(connection.get(), path.c_str(), interface_info(),
                                                         &kVTable, lock.get(), nullptr, nullptr);
  g_main_context_pop_thread_default(lock->context.get());
  if (lock->registration == 0) return Claim::kUnguarded;

  // Drops the claiming connection: a second instance forwards on a new one, and a bus
  // error leaves the shell unguarded.
  auto drop = [&] {
    g_dbus_connection_unregister_object(connection.get(), lock->registration);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  };

  // Exported before the name is requested, so the object answers as soon as it is owned.
  GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  guint32 answer = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &answer);

  if (answer == kPrimaryOwner) {
    lock->connection = std::move(connection);
    g_lock = lock.release();
    return Claim::kPrimary;
  }
  drop();
  if (answer == kExists) return forward(name, path, argv);
  return Claim::kUnguarded;
}

void serve(Callback callback) {
  Lock* lock = g_lock;
  if (!lock) return;
  std::call_once(lock->serving, [&] {
    {
      std::lock_guard guard(lock->mutex);
      lock->callback = std::move(callback);
    }
    std::thread([lock] {
      guarded("single-instance bus thread failed", [&] {
        g_main_context_push_thread_default(lock->context.get());
        for (;;) g_main_context_iteration(lock->context.get(), TRUE);
      });
    }).detach();
  });
}

void release() {
  Lock* lock = g_lock;
  if (!lock) return;
  std::lock_guard guard(lock->mutex);
  if (lock->released) return;
  lock->released = true;
  GDBusConnection* connection = lock->connection.get();
  // ReleaseName is answered after the bus has let the name go, so a process started
  // afterwards finds it free; closing the connection alone would race with that start.
  GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", lock->name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
}

}  // namespace corvellan::instance
