// SPDX-License-Identifier: MIT
// The guard against a private dbus-daemon: outcomes of the claim, the serving thread,
// the reply after the callback, and giving the name up.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

#include "glib/ptr.h"
#include "instance/single_instance.h"

namespace corvellan::instance {
namespace {

// Runs the single-instance guard against a dbus-daemon started for each test that uses this
// fixture, so names cannot clash with those of a real session. A test calls claim, which either
// makes the process primary, forwards the command line to the holder of the name, or goes on
// unguarded when the bus cannot be used. A primary then calls serve with a callback and later
// release. Raw connections made here play other processes: a holder that serves nothing, a client
// that calls the methods directly, and an older shell on a thread of its own.
class PrivateBus : public ::testing::Test {
 public:
  // A public way to connect() for EarlierPrimary, which does not derive from the fixture.
  static GRefPtr<GDBusConnection> connect_for_test();

 protected:
  void SetUp() override {
    bus_ = GRefPtr<GTestDBus>::adopt(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus_.get());  // sets DBUS_SESSION_BUS_ADDRESS
  }
  void TearDown() override { g_test_dbus_down(bus_.get()); }

  // Opens a new connection on each call instead of GLib's shared one, so every caller is a
  // separate peer on the bus, able to own names independently of the others. The address is read
  // from the environment, so the daemon must already be up.
  static GRefPtr<GDBusConnection> connect() {
    GUniquePtr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    return GRefPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
  }

  // Flag 4 is D-Bus's "do not queue": a taken name is reported at once instead of the caller
  // waiting in line. An answer of 1 means the caller now owns the name. 0 is no D-Bus answer and
  // stands for a failed call.
  static guint32 request_name(const GRefPtr<GDBusConnection>& c, const char* name) {
    GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    guint32 answer = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &answer);
    return answer;
  }

  GRefPtr<GTestDBus> bus_;
};

GRefPtr<GDBusConnection> PrivateBus::connect_for_test() { return connect(); }

TEST(Claim, InvalidIdentifierFails) {
  // The two dots leave an empty element in the name. No bus is needed, hence no fixture.
  auto outcome = claim("org..broken", {"prog"});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().find("not a valid D-Bus well-known name"), std::string::npos);
}

TEST(Claim, UnusableBusRunsUnguarded) {
  // Stays set in the process afterwards. Tests with the fixture put their own daemon's address in
  // its place.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto outcome = claim("org.corvellan.test", {"prog"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, Claim::kUnguarded);
}

TEST_F(PrivateBus, ForwardingWithoutARunningShellFails) {
  // Another process holds the name but serves nothing: the call fails.
  auto holder = connect();
  // The name belongs to the connection, so holder has to live until claim has returned.
  ASSERT_EQ(request_name(holder, "org.corvellan.orphan.SingleInstance"), 1u);
  auto outcome = claim("org.corvellan.orphan", {"prog", "corvellan://auth?u=x"});
  ASSERT_FALSE(outcome.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message comes from the failed D-Bus
  // call.
  EXPECT_EQ(outcome.error().rfind("failed to forward arguments to the running instance: ", 0), 0u)
      << outcome.error();
}

// A running shell of an earlier version: it serves ExecuteCallback alone, on a thread of
// its own, and records what it was given.
class EarlierPrimary {
 public:
  explicit EarlierPrimary(const char* name) : context_(g_main_context_new()) {
    // Just one method is described, so a call that carries the token in the newer method is
    // refused, and claim has to fall back to ExecuteCallback.
    node_.reset(g_dbus_node_info_new_for_xml(
        "<node><interface name='org.SingleInstance.DBus'><method name='ExecuteCallback'>"
        "<arg name='argv' type='as' direction='in'/><arg name='cwd' type='s' direction='in'/>"
        "</method></interface></node>",
        nullptr));
    connection_ = PrivateBus::connect_for_test();
    // GDBus delivers an object's calls in the context that is thread-default at registration.
    // Without this push they would go to the default context, which nothing runs while claim
    // blocks the test thread.
    g_main_context_push_thread_default(context_.get());
    g_dbus_connection_register_object(connection_.get(), "/org/corvellan/earlier/SingleInstance",
                                      node_->interfaces[0], &kVTable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_.get());
    // The name is requested after the object is registered, so whoever sees the name also finds
    // the object.
    GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    // Started last, when the members it uses are all constructed. TRUE makes each iteration block
    // until there is something to do.
    thread_ = std::thread([this] {
      while (!stop_) g_main_context_iteration(context_.get(), TRUE);
    });
  }
  ~EarlierPrimary() {
    // The flag must be set before the wakeup: a thread woken earlier could find it still false and
    // block again, and join would hang.
    stop_ = true;
    g_main_context_wakeup(context_.get());
    thread_.join();
  }
  std::vector<std::string> argv;  // of the last call; read after the caller's reply
  std::atomic<int> calls{0};

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* self = static_cast<EarlierPrimary*>(user_data);
    GUniquePtr<GVariant> args(g_variant_get_child_value(parameters, 0));
    // Keeps the arguments of the last call only, while calls goes on counting.
    self->argv.clear();
    for (gsize i = 0; i < g_variant_n_children(args.get()); ++i) {
      GUniquePtr<GVariant> arg(g_variant_get_child_value(args.get(), i));
      self->argv.emplace_back(g_variant_get_string(arg.get(), nullptr));
    }
    ++self->calls;
    // Sent after argv is filled. The test reads argv once claim has returned, so the two threads
    // do not touch it at the same time.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // No handlers for properties, as the interface describes none.
  static constexpr GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

  // Members are destroyed from the bottom up, so the context outlives the connection that uses it.
  // The thread has been joined by then.
  GUniquePtr<GMainContext> context_;
  GUniquePtr<GDBusNodeInfo> node_;
  GRefPtr<GDBusConnection> connection_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(PrivateBus, ATokenStillGoesThroughToAShellThatOnlyServesExecuteCallback) {
  EarlierPrimary earlier("org.corvellan.earlier.SingleInstance");
  auto outcome = claim("org.corvellan.earlier", {"prog", "corvellan://auth?u=x"}, "some-token");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, Claim::kForwarded);
  // One call and not two: the refused attempt with the token does not reach on_call.
  EXPECT_EQ(earlier.calls.load(), 1);
  EXPECT_EQ(earlier.argv, (std::vector<std::string>{"prog", "corvellan://auth?u=x"}));
}

TEST_F(PrivateBus, PrimaryServesOnItsOwnThreadAndRepliesAfterTheCallback) {
  auto outcome = claim("org.my-app.test", {"prog"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_EQ(*outcome, Claim::kPrimary);

  const auto main_thread = std::this_thread::get_id();
  // Atomic because the callback runs on the serving thread. The plain strings below are read only
  // after a reply has arrived.
  std::atomic<bool> done{false};
  std::atomic<bool> on_main{true};
  std::vector<std::string> seen_argv;
  std::string seen_cwd;
  // Starts different from empty, so a callback that passes an empty token can be told from one
  // that did not run.
  std::string seen_token = "unset";
  // Captures the locals by reference, so they must live until release() at the end of the test.
  serve([&](std::vector<std::string> argv, std::string cwd, std::string token) {
    if (argv.size() == 2 && argv[1] == "--throw") throw std::runtime_error("the callback broke");
    on_main = std::this_thread::get_id() == main_thread;
    // Gives a reply sent too early time to arrive while done is still false, so that the check on
    // done would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen_argv = std::move(argv);
    seen_cwd = std::move(cwd);
    seen_token = std::move(token);
    done = true;
  });

  // The name keeps its '-'; the path has '_' in its place.
  auto client = connect();
  GUniquePtr<GError> error;
  GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      client.get(), "org.my-app.test.SingleInstance", "/org/my_app/test/SingleInstance", "org.SingleInstance.DBus",
      "ExecuteCallback", g_variant_new_parsed("(['/usr/bin/prog', 'a b', ''], '/some/dir')"),
      G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out(error)));
  ASSERT_TRUE(reply) << message_or(error, "no reply");
  EXPECT_TRUE(done.load());  // the reply came only after the callback returned
  EXPECT_FALSE(on_main.load());
  EXPECT_EQ(seen_argv, (std::vector<std::string>{"/usr/bin/prog", "a b", ""}));
  EXPECT_EQ(seen_cwd, "/some/dir");
  EXPECT_EQ(seen_token, "") << "ExecuteCallback carries no token";

  // A second claim in the same session finds the name taken and forwards.
  done = false;
  // claim waits for the reply, so the callback has finished by the time it returns and done can be
  // read at once.
  auto second = claim("org.my-app.test", {"second", "corvellan://auth?u=x"});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, Claim::kForwarded);
  EXPECT_TRUE(done.load());
  EXPECT_EQ(seen_argv, (std::vector<std::string>{"second", "corvellan://auth?u=x"}));
  EXPECT_EQ(seen_token, "");

  // With an activation token the line and the token arrive together, in one call.
  done = false;
  auto with_token = claim("org.my-app.test", {"fourth", "corvellan://auth?u=y"}, "token-1_TIME42");
  ASSERT_TRUE(with_token.has_value()) << with_token.error();
  EXPECT_EQ(*with_token, Claim::kForwarded);
  EXPECT_TRUE(done.load());
  EXPECT_EQ(seen_argv, (std::vector<std::string>{"fourth", "corvellan://auth?u=y"}));
  EXPECT_EQ(seen_token, "token-1_TIME42");

  // The platform data may hold other keys, or no token: only "activation-token" counts.
  GUniquePtr<GVariant> other(g_dbus_connection_call_sync(
      client.get(), "org.my-app.test.SingleInstance", "/org/my_app/test/SingleInstance",
      "org.corvellan.SingleInstance.Activation", "ExecuteCallbackWithPlatformData",
      g_variant_new_parsed("(['p'], '', {'desktop-startup-id': <'x'>, 'activation-token': <uint32 3>})"),
      G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out(error)));
  ASSERT_TRUE(other) << message_or(error, "no reply");
  EXPECT_EQ(seen_argv, (std::vector<std::string>{"p"}));
  // The token key is present here but holds a number, and a value that is not a string counts as
  // no token.
  EXPECT_EQ(seen_token, "");

  // A callback that throws refuses the call with one line instead of ending the shell.
  testing::internal::CaptureStderr();
  auto refused = claim("org.my-app.test", {"third", "--throw"});
  // Ends the capture before the checks, so that their own messages reach the terminal. The log
  // line has to be written before the refusal is sent, or it could be missing here.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.has_value());
  // GLib puts the D-Bus error name in front of the message. The exception's own text goes to the
  // log and not to the caller.
  EXPECT_EQ(refused.error(),
            "failed to forward arguments to the running instance: "
            "GDBus.Error:org.freedesktop.DBus.Error.Failed: the running shell could not handle the command line");
  EXPECT_EQ(log, "single-instance callback failed: the callback broke\n");

  // Giving the name up lets the next shell become primary at once.
  release();
  // The answer is 1 only if the name is free, since the request does not queue behind an owner.
  EXPECT_EQ(request_name(client, "org.my-app.test.SingleInstance"), 1u);
}

}  // namespace
}  // namespace corvellan::instance
