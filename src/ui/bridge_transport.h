// SPDX-License-Identifier: MIT
#pragma once
// The page bridge in the window-shell layer: the run's invoke key, the scripts every
// window gets, the `ipc` request scheme and the `ipc` script message handler, and the
// dispatch of a decided call to its command. The checks and the access rule are the
// pure core's (src/bridge); this adapter moves bytes between it and WebKit.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/drop_log.h"
#include "ui/shell_names.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;

namespace corvellan::ui {

struct Bridge {
  std::string invoke_key;  // random, made once per run; never printed
  bridge::DropLog drops;   // the lines for dropped calls and messages (main thread)

  // The handle the commands of `state`'s application receive.
  static AppHandle handle_of(AppState& state) { return AppHandle(state.shared_from_this()); }
};

// The application's bridge, made on first use (main thread).
Bridge& bridge_of(AppState& state);

// The page scripts of the window `label`, in order: the bridge's own, the components'
// (registration order), the platform's path, event and window scripts. The window's own
// page script follows them.
std::vector<std::string> bridge_page_scripts(AppState& state, std::string_view label);

// Registers the request scheme with the web context, secure (reachable from https
// pages) and CORS-enabled (the page can read the answer).
void register_bridge_scheme(AppState& state, WebKitWebContext* context);

// Registers the `ipc` script message handler on a window's content manager; calls
// arriving there are answered in the window `label`.
void connect_bridge_messages(AppState& state, WebKitUserContentManager* content, std::string label);

}  // namespace corvellan::ui
