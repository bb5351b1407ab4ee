// SPDX-License-Identifier: MIT
#pragma once
#include <string>

#include "common/result.h"
#include "shell/app.h"

namespace corvellan::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Corvellan Core";

// What the setup step owns: the desk URL exactly as resolved and a copy of its origin.
struct SetupCapture {
  std::string desk_url;
  std::string origin;
};

// The one-time setup step: creates the window `main` on the desk URL, then attaches
// the deep-link listener, hands the command line to the deep-link handling and spawns
// the update cycle.
Result<void> setup(shell::App& app, const SetupCapture& capture);

// "CorvellanDesktop/" + version text.
std::string user_agent();

}  // namespace corvellan::app
