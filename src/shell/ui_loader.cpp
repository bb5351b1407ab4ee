// SPDX-License-Identifier: MIT
// Loading libcorvellan-ui.so: found beside the executable in a build tree, or in the
// package's private library folder, through the executable's run path.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_state.h"
#include "shell/build_identity.h"
#include "shell/ui.h"

namespace corvellan::shell::detail {
namespace {

// The folders the loader would search for a library this program asks for: the run path
// (with $ORIGIN put in), then the system's. Asked of the loader, since the call below may
// not count as the program's own: a sanitizer's dlopen wrapper is the caller then, and
// the program's run path would not apply.
std::vector<std::string> search_folders() {
  std::vector<std::string> folders;
  void* self = ::dlopen(nullptr, RTLD_LAZY);
  if (!self) return folders;
  Dl_serinfo size;
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return folders;
  std::unique_ptr<Dl_serinfo, decltype(&std::free)> info(static_cast<Dl_serinfo*>(std::malloc(size.dls_size)),
                                                          &std::free);
  if (!info) return folders;
  *info = size;
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info.get()) != 0 || ::dlinfo(self, RTLD_DI_SERINFO, info.get()) != 0) {
    return folders;
  }
  for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
  return folders;
}

}  // namespace

Result<Ui*> load_ui() {
  // Never unloaded: GTK and WebKit keep threads and callbacks that must not outlive it.
  void* library = nullptr;
  for (const std::string& folder : search_folders()) {
    const std::string path = folder + "/" + kUiLibrary;
    if (::access(path.c_str(), F_OK) != 0) continue;
    library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return unexpected(std::string("cannot load ") + kUiLibrary + ": " + ::dlerror());
    break;
  }
  // Found nowhere: the loader's own search, and its words for what went wrong.
  if (!library) library = ::dlopen(kUiLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return unexpected(std::string("cannot load ") + kUiLibrary + ": " + ::dlerror());
  // A library of another build may agree on every symbol and still not on what they
  // mean: refuse it before anything of it is called.
  auto identity = reinterpret_cast<UiBuildIdentity>(::dlsym(library, kUiBuildIdentity));
  if (!identity) return unexpected(std::string("cannot load ") + kUiLibrary + ": it carries no build identity");
  if (const std::string theirs = identity(); theirs != kBuildIdentity) {
    return unexpected(std::string("cannot load ") + kUiLibrary + ": it comes from another build (" + theirs +
                      ") than this program (" + kBuildIdentity + ")");
  }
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
