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
#include "instance/activation_token.h"
#include "instance/bus_names.h"

namespace corvellan::instance {
namespace {

// The introspection data of both interfaces, named from bus_names.h.
std::string introspection_xml() {
  const auto method = [](std::string_view interface, std::string_view name, std::string_view extra_args) {
    return "<interface name='" + std::string(interface) + "'><method name='" + std::string(name) +
           "'><arg name='argv' type='as' direction='in'/><arg name='cwd' type='s' direction='in'/>" +
           std::string(extra_args) + "</method></interface>";
  };
  return "<node>" + method(kInterface, kMethod, "") +
         method(kActivationInterface, kActivationMethod, "<arg name='platform_data' type='a{sv}' direction='in'/>") +
         "</node>";
}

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
  guint activation_registration = 0;
  std::once_flag serving;
  std::mutex mutex;  // guards `callback` and the release
  Callback callback;
  bool released = false;
};

// Set once by claim() on the main thread before anything can read it; never freed, since
// the worker thread may run until the process exits.
Lock* g_lock = nullptr;

// Parsed once and kept for the life of the process, like the registrations using it:
// interfaces[0] is org.SingleInstance.DBus, interfaces[1] the activation interface.
GDBusInterfaceInfo* interface_info(int index) {
  static const GUniquePtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(introspection_xml().c_str(), nullptr));
  return node->interfaces[index];
}

// A call of the message bus's own interface, org.freedesktop.DBus, answered with a
// reply of `reply_type`.
GUniquePtr<GVariant> call_bus(GDBusConnection* connection, const char* method, GVariant* parameters,
                              const GVariantType* reply_type, gint timeout_ms = -1, GError** error = nullptr) {
  return GUniquePtr<GVariant>(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
                                                          "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                                          parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                          nullptr, error));
}

// The activation token of ExecuteCallbackWithPlatformData's platform data, or "" when
// there is none or it is not one the shell takes (then with a line).
std::string activation_token_of(GVariant* platform_data) {
  const gchar* token = nullptr;
  if (!g_variant_lookup(platform_data, std::string(kActivationTokenKey).c_str(), "&s", &token)) return {};
  const TokenCheck check = check_activation_token(token);
  if (check == TokenCheck::kUsable) return token;
  if (check != TokenCheck::kNone) log_line(ignored_token_line("of a forwarded command line", token, check));
  return {};
}

// The uid of a connection on the bus (a unique name, or a well-known name's owner),
// asked of the bus itself.
Result<guint32> connection_uid(GDBusConnection* connection, const char* name) {
  GUniquePtr<GError> error;
  auto reply = call_bus(connection, "GetConnectionUnixUser", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), -1,
                        out(error));
  if (!reply) return unexpected(std::string(message_or(error, "no reply")));
  guint32 uid = 0;
  g_variant_get(reply.get(), "(u)", &uid);
  return uid;
}

// Runs on the worker thread: the context the object was registered in.
void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer user_data) {
  auto* lock = static_cast<Lock*>(user_data);
  const bool with_platform_data = method != nullptr && method == kActivationMethod;
  if ((method == nullptr || method != kMethod) && !with_platform_data) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No such method: %s", method);
    return;
  }
  // Everyone on the bus can reach the name; only the user's own processes may hand
  // the shell a command line.
  const auto uid = sender ? connection_uid(connection, sender) : Result<guint32>(unexpected("no sender"));
  if (!uid || *uid != getuid()) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                          "%s is only open to the same user", method);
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
    std::string token;
    if (with_platform_data) {
      GVariant* platform_data_out = nullptr;
      g_variant_get(parameters, "(as&s@a{sv})", &iter_out, &cwd, &platform_data_out);
      GUniquePtr<GVariant> platform_data(platform_data_out);
      token = activation_token_of(platform_data.get());
    } else {
      g_variant_get(parameters, "(as&s)", &iter_out, &cwd);
    }
    GUniquePtr<GVariantIter> iter(iter_out);
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter.get(), "&s", &arg)) argv.emplace_back(arg);
    if (callback) callback(std::move(argv), cwd, std::move(token));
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

// The forwarded argument vector: UTF-8, with U+FFFD for bad bytes.
GVariant* argv_variant(const std::vector<std::string>& argv) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& arg : argv) {
    g_variant_builder_add(&args, "s", utf8_lossy(arg).c_str());
  }
  return g_variant_builder_end(&args);
}

// What a running shell that does not serve a method answers (GDBus names a missing
// interface UnknownMethod or, in newer releases, UnknownInterface).
bool unknown_to_the_primary(const GError* error) {
  return error != nullptr &&
         (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT));
}

// The unique name of the name's owner when it runs as this user, so that the command
// line goes to the very connection that was checked; nothing (after a line: the launch
// goes on unguarded) when it is another user's or the bus cannot tell. On a bus that
// others may join, another user's process can own the name, and a command line can
// carry a sign-in link.
Result<std::optional<std::string>> owner_of_this_user(GDBusConnection* connection, const std::string& name) {
  GUniquePtr<GError> error;
  auto reply = call_bus(connection, "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), -1,
                        out(error));
  // The owner ended after the name request: as when a forwarded call finds it gone.
  if (!reply) return unexpected(std::string("failed to forward arguments to the running instance: ") +
                                message_or(error, "no reply"));
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  const std::string unique_name(owner);
  const auto uid = connection_uid(connection, unique_name.c_str());
  if (!uid) {
    log_line("the owner of " + name + " could not be checked (" + uid.error() +
             "); running without the single-instance guard");
    return std::optional<std::string>();
  }
  if (*uid != getuid()) {
    log_line(name + " is owned by a process of another user (uid " + std::to_string(*uid) +
             "); running without the single-instance guard");
    return std::optional<std::string>();
  }
  return std::optional<std::string>(unique_name);
}

Result<Claim> forward(const std::string& name, const std::string& path, const std::vector<std::string>& argv,
                      std::string_view activation_token) {
  GUniquePtr<GError> error;
  auto connection = open_session_bus(out(error));
  if (!connection) return unexpected(message_or(error, "cannot connect to the session bus"));
  const auto close = [&] { g_dbus_connection_close_sync(connection.get(), nullptr, nullptr); };

  const auto checked = owner_of_this_user(connection.get(), name);
  if (!checked || !*checked) {
    close();
    if (!checked) return unexpected(checked.error());
    return Claim::kUnguarded;
  }
  const std::string& owner = **checked;

  const std::string cwd = utf8_lossy(working_directory());
  // No client-side time-out: the running shell answers once it has handled the line.
  auto call = [&](std::string_view interface, std::string_view method, GVariant* parameters) {
    return GUniquePtr<GVariant>(g_dbus_connection_call_sync(
        connection.get(), owner.c_str(), path.c_str(), std::string(interface).c_str(), std::string(method).c_str(),
        parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, out(error)));
  };
  GUniquePtr<GVariant> reply;
  if (!activation_token.empty()) {
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&platform_data, "{sv}", std::string(kActivationTokenKey).c_str(),
                          g_variant_new_string(std::string(activation_token).c_str()));
    reply = call(kActivationInterface, kActivationMethod,
                 g_variant_new("(@assa{sv})", argv_variant(argv), cwd.c_str(), &platform_data));
    // A running shell of an earlier version: the line goes through without the token.
    if (!reply && unknown_to_the_primary(error.get())) error.reset();
  }
  if (!reply && !error) {
    reply = call(kInterface, kMethod, g_variant_new("(@ass)", argv_variant(argv), cwd.c_str()));
  }
  if (!reply) {
    return unexpected(std::string("failed to forward arguments to the running instance: ") +
                      message_or(error, "no reply"));
  }
  close();
  return Claim::kForwarded;
}

}  // namespace

Result<Claim> claim(std::string_view identifier, const std::vector<std::string>& argv,
                    std::string_view activation_token) {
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
  lock->registration = g_dbus_connection_register_object(connection.get(), path.c_str(), interface_info(0),
                                                         &kVTable, lock.get(), nullptr, nullptr);
  lock->activation_registration = g_dbus_connection_register_object(
      connection.get(), path.c_str(), interface_info(1), &kVTable, lock.get(), nullptr, nullptr);
  g_main_context_pop_thread_default(lock->context.get());

  // Drops the claiming connection: a second instance forwards on a new one, and a bus
  // error leaves the shell unguarded.
  auto drop = [&] {
    for (guint id : {lock->registration, lock->activation_registration}) {
      if (id != 0) g_dbus_connection_unregister_object(connection.get(), id);
    }
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  };
  if (lock->registration == 0 || lock->activation_registration == 0) {
    drop();
    return Claim::kUnguarded;
  }

  // Exported before the name is requested, so the object answers as soon as it is owned.
  auto reply = call_bus(connection.get(), "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue),
                        G_VARIANT_TYPE("(u)"));
  guint32 answer = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &answer);

  if (answer == kPrimaryOwner) {
    lock->connection = std::move(connection);
    g_lock = lock.release();
    return Claim::kPrimary;
  }
  drop();
  if (answer == kExists) return forward(name, path, argv, activation_token);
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
  (void)call_bus(connection, "ReleaseName", g_variant_new("(s)", lock->name.c_str()), G_VARIANT_TYPE("(u)"), 2000);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
}

}  // namespace corvellan::instance
