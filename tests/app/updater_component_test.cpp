// SPDX-License-Identifier: MIT
// The `updater` component's init inside a real application build: valid settings are
// stored as shared state for the cycle; invalid ones fail the build with their text.
#include <gtest/gtest.h>

#include "config/config.h"
#include "shell/app.h"
#include "app/updater_component.h"
#include "update/errors.h"
#include "update/settings.h"
#include "update/signature.h"

namespace corvellan::app {
namespace {

struct Outcome {
  std::string error;  // the build's error text
  std::optional<shell::AppHandle> handle;  // keeps the state below alive
  const update::UpdaterComponentState* state = nullptr;
};

// Builds an application whose `updater` component gets `settings`; a component after
// it stops the build before the toolkit starts.
Outcome build_with(std::optional<nlohmann::json> settings) {
  Outcome out;
  shell::Builder builder;
  builder.component("updater", [&](shell::ComponentContext& ctx) {
    shell::ComponentContext replaced{ctx.app, ctx.name, settings, ctx.argv};
    out.handle = ctx.app;
    return init_updater_component(replaced);
  });
  builder.component("stop", [](shell::ComponentContext&) -> Result<void> { return unexpected("stopped"); });
  char program[] = "corvellan-core";
  char* argv[] = {program, nullptr};
  shell::Builder::BuildError error;
  auto app = builder.build(config::app_config(), 1, argv, error);
  EXPECT_EQ(app, nullptr);
  out.error = error.message;
  if (out.handle) out.state = out.handle->try_state<update::UpdaterComponentState>();
  return out;
}

TEST(UpdaterComponent, StoresValidSettings) {
  auto out = build_with(nlohmann::json::parse(R"({"endpoints": ["https://u.example/latest.json"], "pubkey": "K",
                                                  "require-signed-version": true, "active": true})"));
  EXPECT_EQ(out.error, "stopped");
  ASSERT_NE(out.state, nullptr);
  EXPECT_EQ(out.state->settings.endpoints, std::vector<std::string>{"https://u.example/latest.json"});
  EXPECT_TRUE(out.state->settings.require_signed_version);
}

TEST(UpdaterComponent, InvalidSettingsEndTheBuild) {
  const std::string prefix = "invalid settings of component `updater`: ";
  auto http = build_with(nlohmann::json::parse(R"({"endpoints": ["http://u.example/latest.json"], "pubkey": "K"})"));
  EXPECT_EQ(http.error, prefix + std::string(update::errors::kInsecureEndpoint));
  EXPECT_EQ(http.state, nullptr);
  EXPECT_EQ(build_with(nlohmann::json::parse(R"({"endpoints": ["https://u.example/x"]})")).error,
            prefix + "missing field `pubkey`");
  EXPECT_EQ(build_with(std::nullopt).error, prefix + "missing field `pubkey`");
}

TEST(UpdaterComponent, ShippedSettingsAreValid) {
  const auto shipped = config::app_config().plugin_settings("updater");
  ASSERT_TRUE(shipped.has_value());
  auto settings = update::load_settings(&*shipped);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->endpoints.size(), 1u);
  // The compiled-in key is a minisign public key the verifier can use.
  auto key = update::parse_public_key(settings->pubkey);
  EXPECT_TRUE(key) << key.error();
}

}  // namespace
}  // namespace corvellan::app
