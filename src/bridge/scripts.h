// SPDX-License-Identifier: MIT
#pragma once
// The page scripts of the bridge (scripts/*.js, embedded at build time). Every document
// the main window loads gets, in the top frame at document start and in this order:
//
//   leading_scripts()           window.ipc; the marker flag and bridge object; the
//                               transport; the metadata; the core
//   the components' scripts     in registration order: dialog, opener
//   core_component_scripts()    path, event, window (drag regions)
//   the window's own script     the link shim
//
// Component scripts are wrapped as "(function () { <script> })();".

#include <string>
#include <string_view>
#include <vector>

namespace corvellan::bridge {

// The bridge's own scripts, with the run's invoke key written into the transport and
// the window's label into the metadata.
std::vector<std::string> leading_scripts(std::string_view invoke_key, std::string_view window_label);

// The scripts of the platform's own path, event and window components, each wrapped.
std::vector<std::string> core_component_scripts();

// The page scripts of the dialog and opener components, wrapped.
std::string dialog_script();
std::string opener_script();

// "(function () { " + script + " })();"
std::string wrap_component_script(std::string_view script);

}  // namespace corvellan::bridge
