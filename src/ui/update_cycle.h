// SPDX-License-Identifier: MIT
#pragma once
// The background update cycle (in libcorvellan-ui.so).

#include <optional>
#include <string>

#include "common/result.h"
#include "ui/shell_names.h"
#include "update/settings.h"

namespace corvellan::ui {

// The restart prompt for the installed `version`: "Update ready", its question, then
// "Restart" (OK) and "Later" (cancel).
shell::MessageDialog restart_prompt(std::string_view version);

// The update cycle, run once per process as a detached task on the worker pool: check,
// download, verify and install in the update helper program (report.h), then ask "Update
// ready" and restart on "Restart"; one "update check failed: …" line on any error (the
// helper's, or that it could not be run or gave no report), nothing at all when there is
// no update, one line when the update offered is the version that was rolled back here.
// After an installation a restart (on "Restart" or later) is watched, and gone back from
// when the new version does not start (restart_watch.h).
void run_update_cycle(shell::AppHandle app);

}  // namespace corvellan::ui
