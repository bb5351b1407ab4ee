// SPDX-License-Identifier: MIT
#pragma once
// The web context every window shares: the web view data directory, the local scheme and
// the web content sandbox.

#include <optional>
#include <string>

#include "common/result.h"
#include "ui/shell_names.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace corvellan::ui {

// The web context of every window, made on first use (main thread): site data, caches
// and the plain-text `cookies` file in the data directory (created when missing), or
// the engine's default storage when there is no home directory; the local scheme
// serving the embedded page set and the page bridge's request scheme; web content in the
// engine's sandbox unless bwrap cannot run here (ui/sandbox.h, which then writes why).
// Fails when the data directory cannot be prepared.
Result<WebKitWebContext*> web_context(AppState& state);

// The data directory the web context was made with; nothing before it was made or when
// it uses the engine's default storage.
const std::optional<std::string>& web_context_data_dir();

}  // namespace corvellan::ui
