// SPDX-License-Identifier: MIT
#pragma once
#include "shell/app.h"

namespace corvellan::app {
// Registers the six components in their fixed order: single-instance, deep-link,
// dialog, process, opener, updater. Each one's init lives in its own folder; this is
// the one place that lists them.
void register_components(shell::Builder& builder);
}  // namespace corvellan::app
