// SPDX-License-Identifier: MIT
#include "instance/component.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "common/log.h"
#include "config/config.h"
#include "instance/activation_token.h"
#include "instance/single_instance.h"

namespace corvellan::instance {
namespace {

constexpr const char* kActivationToken = "XDG_ACTIVATION_TOKEN";
constexpr const char* kStartupId = "DESKTOP_STARTUP_ID";

// The token the launcher gave this process: XDG_ACTIVATION_TOKEN (Wayland), else
// DESKTOP_STARTUP_ID (X11 startup notification, also what GTK 3 reads on Wayland).
// Afterwards only DESKTOP_STARTUP_ID holds it; the toolkit removes that one when it
// starts. Runs before any thread of the shell's exists, so changing the environment is
// safe here. A value that no desktop makes (activation_token.h) is dropped with a line,
// and the launch goes on without it.
std::string take_launch_token() {
  std::string token;
  for (const char* name : {kActivationToken, kStartupId}) {
    const char* value = std::getenv(name);
    if (!token.empty() || value == nullptr) continue;
    const TokenCheck check = check_activation_token(value);
    if (check == TokenCheck::kUsable) {
      token = value;
    } else if (check != TokenCheck::kNone) {
      log_line(ignored_token_line(std::string("in ") + name, value, check));
    }
  }
  unsetenv(kActivationToken);
  if (token.empty()) {
    unsetenv(kStartupId);
  } else {
    setenv(kStartupId, token.c_str(), 1);
  }
  return token;
}

}  // namespace

shell::ComponentInit component(SingleInstanceCallback callback) {
  return [callback = std::move(callback)](shell::ComponentContext& ctx) -> Result<void> {
    const std::string token = take_launch_token();
    auto outcome = claim(ctx.app.config().identifier, ctx.argv, token);
    if (!outcome) return unexpected(outcome.error());
    switch (*outcome) {
      case Claim::kForwarded:
        // The running shell has handled the command line; nothing else starts here.
        std::exit(0);
      case Claim::kPrimary: {
        shell::AppHandle app = ctx.app;
        serve([app, callback](std::vector<std::string> argv, std::string cwd, std::string activation_token) {
          if (callback) callback(app, std::move(argv), std::move(cwd), std::move(activation_token));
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
