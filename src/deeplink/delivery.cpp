// SPDX-License-Identifier: MIT
#include "deeplink/delivery.h"

#include <atomic>
#include <memory>
#include <utility>

#include "common/log.h"
#include "deeplink/deep_link.h"

namespace corvellan::deeplink {
namespace {

constexpr std::string_view kMainWindow = "main";

// Shared state stored by the component's init: that it is set up, its schemes (nothing
// when the configuration has no settings for it), and whether the deep-link listener is
// there to take the links its event announces.
struct DeepLinkSchemes {
  std::optional<std::vector<std::string>> schemes;
  std::shared_ptr<std::atomic<bool>> listener_attached = std::make_shared<std::atomic<bool>>(false);
};

// Whether the deep-link handler accepts the link serialised as `href`.
bool accepted(const std::string& href, std::string_view allowed_origin) {
  const auto link = url::parse(href);
  return link && check(*link, allowed_origin).verdict == Verdict::kAccept;
}

}  // namespace

Result<void> component_init(shell::ComponentContext& ctx) {
  DeepLinkSchemes state;
  if (ctx.settings) state.schemes = configured_schemes(*ctx.settings);
  ctx.app.manage(std::move(state));
  // No listener exists yet: the setup step's argument scan handles these links.
  (void)apply_command_line_rule(ctx.app, text_arguments(ctx.argv));
  return {};
}

std::optional<std::string> apply_command_line_rule(const shell::AppHandle& app, const std::vector<std::string>& argv,
                                                   std::string_view activation_token) {
  const auto* state = app.try_state<DeepLinkSchemes>();
  if (!state || !state->schemes) return std::nullopt;
  auto href = command_line_link(argv, *state->schemes);
  if (href) app.emit(kNewUrlEvent, event_payload(*href), activation_token);
  return href;
}

void scan_arguments(const shell::AppHandle& app, const std::vector<std::string>& argv,
                    std::string_view allowed_origin, const std::optional<std::string>& delivered,
                    std::string_view activation_token) {
  bool skipped = false;
  for (const auto& link : deeplink::scan_arguments(argv)) {
    if (delivered && !skipped && link.href() == *delivered) {
      skipped = true;
      continue;
    }
    // A token brings a window to the front once.
    if (handle(app, link, allowed_origin, activation_token)) activation_token = {};
  }
}

void handle_command_line(const shell::AppHandle& app, std::string_view allowed_origin) {
  scan_arguments(app, text_arguments(app.argv()), allowed_origin);
}

void attach_listener(const shell::AppHandle& app, std::string allowed_origin) {
  app.listen(std::string(kNewUrlEvent),
             [app, origin = std::move(allowed_origin)](std::string_view payload, std::string_view activation_token) {
               const auto links = read_event_payload(payload);
               if (!links) return;
               for (const auto& link : *links) {
                 if (handle(app, link, origin, activation_token)) activation_token = {};
               }
             });
  // After the listener exists: from here on an announced link reaches the handler.
  if (const auto* state = app.try_state<DeepLinkSchemes>()) *state->listener_attached = true;
}

bool handle(const shell::AppHandle& app, const url::Url& link, std::string_view allowed_origin,
            std::string_view activation_token) {
  const Decision decision = check(link, allowed_origin);
  if (decision.verdict != Verdict::kAccept) {
    log_line(rejection_line(link));
    return false;
  }
  const auto window = app.get_window(kMainWindow);
  if (!window) return false;
  window->show();
  window->set_focus(std::string(activation_token));
  window->eval(navigation_script(decision.target));
  return true;
}

void on_forwarded_command_line(const shell::AppHandle& app, const std::vector<std::string>& argv,
                               std::string_view allowed_origin, std::string_view activation_token) {
  // Read before the event goes out: when the listener was not attached yet, the scan
  // takes the link (should the listener come in between, it is handled twice, never
  // lost).
  const auto* state = app.try_state<DeepLinkSchemes>();
  const bool listening = state && *state->listener_attached;
  auto delivered = apply_command_line_rule(app, argv, activation_token);
  if (!listening) {
    delivered.reset();
  } else if (delivered && app.get_window(kMainWindow) && accepted(*delivered, allowed_origin)) {
    // The listener has presented the window with the token: the scan's links go without.
    activation_token = {};
  }
  scan_arguments(app, argv, allowed_origin, delivered, activation_token);
}

}  // namespace corvellan::deeplink
