// SPDX-License-Identifier: MIT
#pragma once
// The background update cycle (in libcorvellan-ui.so).

#include <optional>
#include <string>

#include "common/result.h"
#include "shell/app.h"
#include "update/component.h"

namespace corvellan::update {

// The update cycle, run once per process as a detached task on the worker pool: check,
// download and verify; one "update check failed: …" line on any error.
void run_update_cycle(shell::AppHandle app);

}  // namespace corvellan::update
