// SPDX-License-Identifier: MIT
#include "opener/component.h"

#include <string>

#include "common/log.h"
#include "opener/launch.h"

namespace corvellan::opener {

// Init places an Opener in the application's managed state and open_external looks it up there, so
// init has to run first; until then a link only produces a log line.
Result<void> Opener::open_with_default_handler(std::string_view target, std::string_view activation_token) const {
  // Qualified to reach the free function; the bare name would find this member and recurse.
  return opener::open_with_default_handler(target, activation_token);
}

Result<void> init(shell::ComponentContext& ctx) {
  if (!ctx.app.manage(Opener{})) return unexpected("the opener component is registered twice");
  return {};
}

void open_external(const shell::AppHandle& app, std::string_view url) {
  const std::string target(url);
  const Opener* opener = app.try_state<Opener>();
  Result<void> opened = opener != nullptr
                           ? opener->open_with_default_handler(target, app.new_activation_token())
                           : Result<void>(unexpected("the opener component is not registered"));
  // Failures end here as a line, so callers cannot tell whether the URL opened.
  if (!opened) log_line("failed to open external url " + target + ": " + opened.error());
}

}  // namespace corvellan::opener
