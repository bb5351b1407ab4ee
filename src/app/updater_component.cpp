// SPDX-License-Identifier: MIT
#include "app/updater_component.h"

#include "config/bundle_type.h"
#include "update/settings.h"

namespace corvellan::app {

// Loads the settings during the build and pairs them with the bundle type, so the update cycle
// later finds both in one shared state.
Result<void> init_updater_component(shell::ComponentContext& ctx) {
  // Absent settings go in as null, which leaves load_settings to judge them.
  auto settings = update::load_settings(ctx.settings ? &*ctx.settings : nullptr);
  if (!settings) return unexpected("invalid settings of component `updater`: " + settings.error());
  ctx.app.manage(update::UpdaterComponentState{std::move(*settings), config::current_bundle_type()});
  return {};
}

}  // namespace corvellan::app
