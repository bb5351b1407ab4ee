// SPDX-License-Identifier: MIT
#pragma once
// The `updater` component: its settings, read and validated at start-up and stored as
// shared state (update/settings.h). The update cycle that uses them runs later, in
// libcorvellan-ui.so.

#include "common/result.h"
#include "shell/app.h"

namespace corvellan::app {

// The `updater` component's init: reads and validates its settings (an invalid entry
// fails start-up) and stores them as shared state for the update cycle.
Result<void> init_updater_component(shell::ComponentContext& ctx);

}  // namespace corvellan::app
