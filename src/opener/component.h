// SPDX-License-Identifier: MIT
#pragma once
// The `opener` component: makes the external opener reachable through the application
// handle, and the shell's open external operation that uses it.

#include <string_view>

#include "common/result.h"
#include "shell/app.h"

namespace corvellan::opener {

inline constexpr std::string_view kComponentName = "opener";

// Shared state placed by the component: the external opener.
struct Opener {
  // Hands `target` to the desktop's default handler (see launch.h), with the activation
  // token for the program that takes it (empty: none).
  Result<void> open_with_default_handler(std::string_view target, std::string_view activation_token = {}) const;
};

// The component's init: stores the Opener in the application's shared state.
Result<void> init(shell::ComponentContext& ctx);

// Open external: asks the application's opener to open `url` with the default handler
// and writes "failed to open external url <url>: <error>" when that fails. Blocks the
// calling thread while launchers start (at most the grace period per launcher). On the
// main thread it first asks the toolkit for a fresh activation token for the launcher
// (AppHandle::new_activation_token); where there is none, the launcher gets no token
// and the desktop's own focus policy decides whether the browser comes forward.
void open_external(const shell::AppHandle& app, std::string_view url);

}  // namespace corvellan::opener
