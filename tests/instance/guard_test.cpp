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

class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = GRefPtr<GTestDBus>::adopt(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus_.get());  // sets DBUS_SESSION_BUS_ADDRESS
  }
  void TearDown() override { g_test_dbus_down(bus_.get()); }

  static GRefPtr<GDBusConnection> connect() {
    GUniquePtr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    return GRefPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
  }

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

TEST(Claim, InvalidIdentifierFails) {
  auto outcome = claim("org..broken", {"prog"});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().find("not a valid D-Bus well-known name"), std::string::npos);
}

TEST(Claim, UnusableBusRunsUnguarded) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto outcome = claim("org.corvellan.test", {"prog"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, Claim::kUnguarded);
}

TEST_F(PrivateBus, ForwardingWithoutARunningShellFails) {
  // Another process holds the name but serves nothing: the call fails.
  auto holder = connect();
  ASSERT_EQ(request_name(holder, "org.corvellan.orphan.SingleInstance"), 1u);
  auto outcome = claim("org.corvellan.orphan", {"prog", "corvellan://auth?u=x"});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().rfind("failed to forward arguments to the running instance: ", 0), 0u)
      << outcome.error();
}

TEST_F(PrivateBus, PrimaryServesOnItsOwnThreadAndRepliesAfterTheCallback) {
  auto outcome = claim("org.my-app.test", {"prog"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_EQ(*outcome, Claim::kPrimary);

  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> done{false};
  std::atomic<bool> on_main{true};
  std::vector<std::string> seen_argv;
  std::string seen_cwd;
  serve([&](std::vector<std::string> argv, std::string cwd) {
    if (argv.size() == 2 && argv[1] == "--throw") throw std::runtime_error("the callback broke");
    on_main = std::this_thread::get_id() == main_thread;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen_argv = std::move(argv);
    seen_cwd = std::move(cwd);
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

  // A second claim in the same session finds the name taken and forwards.
  done = false;
  auto second = claim("org.my-app.test", {"second", "corvellan://auth?u=x"});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, Claim::kForwarded);
  EXPECT_TRUE(done.load());
  EXPECT_EQ(seen_argv, (std::vector<std::string>{"second", "corvellan://auth?u=x"}));

  // A callback that throws refuses the call with one line instead of ending the shell.
  testing::internal::CaptureStderr();
  auto refused = claim("org.my-app.test", {"third", "--throw"});
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "failed to forward arguments to the running instance: "
            "GDBus.Error:org.freedesktop.DBus.Error.Failed: the running shell could not handle the command line");
  EXPECT_EQ(log, "single-instance callback failed: the callback broke\n");

  // Giving the name up lets the next shell become primary at once.
  release();
  EXPECT_EQ(request_name(client, "org.my-app.test.SingleInstance"), 1u);
}

}  // namespace
}  // namespace corvellan::instance
