// SPDX-License-Identifier: MIT
#include "instance/component.h"

#include <cstdlib>
#include <utility>

#include "config/config.h"
#include "instance/single_instance.h"

namespace corvellan::instance {

shell::ComponentInit component(SingleInstanceCallback callback) {
  return [callback = std::move(callback)](shell::ComponentContext& ctx) -> Result<void> {
    auto outcome = claim(ctx.app.config().identifier, ctx.argv);
    if (!outcome) return unexpected(outcome.error());
    switch (*outcome) {
      case Claim::kForwarded:
        // The running shell has handled the command line; nothing else starts here.
        std::exit(0);
      case Claim::kPrimary: {
        shell::AppHandle app = ctx.app;
        serve([app, callback](std::vector<std::string> argv, std::string cwd) {
          if (callback) callback(app, std::move(argv), std::move(cwd));
        });
        ctx.app.on_exit([] { release(); });
        break;
      }
      case Claim::kUnguarded:
        break;
    }
    return {};
  };
}

}  // namespace corvellan::instance
