// SPDX-License-Identifier: MIT
#include "nav/policy.h"

#include "common/log.h"
#include "nav/decision.h"
#include "opener/component.h"
#include "url/url.h"

namespace corvellan::nav {

// Carries out what decide() returns, since decide() itself opens and writes nothing: a mailto URL
// comes back as kCancel with its href as the target, so the desktop gets it and the window stays
// where it is.
shell::NavigationHandler navigation_policy(shell::AppHandle app, std::string allowed_origin) {
  return [app = std::move(app), origin = std::move(allowed_origin)](std::string_view uri) {
    auto parsed = url::parse(uri);
    if (!parsed) return shell::NavigationDecision::kAllow;
    Decision decision = decide(*parsed, origin);
    if (decision.open_externally) opener::open_external(app, *decision.open_externally);
    // No decision carries both a target and a line.
    if (decision.log_line) log_line(*decision.log_line);
    return decision.verdict == Verdict::kAllow ? shell::NavigationDecision::kAllow
                                               : shell::NavigationDecision::kCancel;
  };
}

}  // namespace corvellan::nav
