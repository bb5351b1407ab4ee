// SPDX-License-Identifier: MIT
#pragma once
// The `updater` component: its settings, read and validated at start-up. The update
// cycle that uses them (cycle.h) runs later, in libcorvellan-ui.so.

#include "common/result.h"
#include "shell/app.h"
#include "config/bundle_type.h"
#include "update/settings.h"

namespace corvellan::update {

using config::BundleType;  // how the running copy was packaged: a property of the build

// Shared state stored by the component's init: its validated settings, and how this
// executable was packaged (read from its marker here, in the executable that carries it:
// the update cycle runs in libcorvellan-ui.so).
struct UpdaterComponentState {
  UpdaterSettings settings;
  BundleType bundle_type = BundleType::kUnknown;
};

// The `updater` component's init: reads and validates its settings (an invalid entry
// fails start-up) and stores them as shared state for the update cycle.
Result<void> init_updater_component(shell::ComponentContext& ctx);

}  // namespace corvellan::update
