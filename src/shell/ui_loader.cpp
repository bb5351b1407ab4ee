// SPDX-License-Identifier: MIT
// Loading libcorvellan-ui.so: found beside the executable in a build tree, or in the
// package's private library directory, through the executable's run path.
#include <dlfcn.h>

#include <string>

#include "shell/app_state.h"
#include "shell/ui.h"

namespace corvellan::shell::detail {

Result<Ui*> load_ui() {
  // Never unloaded: GTK and WebKit keep threads and callbacks that must not outlive it.
  void* library = ::dlopen(kUiLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return unexpected(std::string("cannot load ") + kUiLibrary + ": " + ::dlerror());
  auto entry = reinterpret_cast<UiEntry>(::dlsym(library, kUiEntry));
  if (!entry) return unexpected(std::string("cannot load ") + kUiLibrary + ": " + ::dlerror());
  Ui* ui = entry();
  if (!ui) return unexpected(std::string("cannot load ") + kUiLibrary + ": it offers no window layer");
  return ui;
}

void window_closed(AppState& state, std::string_view label) {
  bool last = false;
  {
    std::lock_guard lock(state.labels_mutex);
    state.live_labels.erase(std::string(label));
    last = state.live_labels.empty();
  }
  if (last) quit_loop(state, 0);
}

}  // namespace corvellan::shell::detail
