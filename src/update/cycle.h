// SPDX-License-Identifier: MIT
#pragma once
// The `updater` component and the background update cycle.

#include <optional>
#include <string>

#include "common/result.h"
#include "shell/app.h"
#include "update/settings.h"

namespace corvellan::update {

// Shared state stored by the component's init: its validated settings.
struct UpdaterComponentState {
  UpdaterSettings settings;
};

// The `updater` component's init: reads and validates its settings (an invalid entry
// fails start-up) and stores them as shared state for the update cycle.
Result<void> init_updater_component(shell::ComponentContext& ctx);

// The update cycle, run once per process as a detached task on the worker pool: check,
// download and verify; one "update check failed: …" line on any error.
void run_update_cycle(shell::AppHandle app);

// The same cycle over plain values (what run_update_cycle hands it), for callers
// without an application. `appimage` is the captured APPIMAGE value.
void run_update_cycle_with(const UpdaterSettings& settings, const std::string& current_version_text,
                           const std::optional<std::string>& appimage);

}  // namespace corvellan::update
