// SPDX-License-Identifier: MIT
#include "update/component.h"

namespace corvellan::update {

// Loads the updater's settings, passing null when the context has none, and stores them with the
// bundle type; on error nothing is stored.
Result<void> init_updater_component(shell::ComponentContext& ctx) {
  auto settings = load_settings(ctx.settings ? &*ctx.settings : nullptr);
  if (!settings) return unexpected("invalid settings of component `updater`: " + settings.error());
  ctx.app.manage(UpdaterComponentState{std::move(*settings), config::current_bundle_type()});
  return {};
}

}  // namespace corvellan::update
