// SPDX-License-Identifier: MIT
#pragma once
// Delivery of deep links to the deep-link handler: the `deep-link` component's
// command-line rule, the shell's argument scan, the listener of "deep-link://new-url"
// and the handling of command lines forwarded by a second launch. The allowed origin
// text is always an argument: this layer reads no application state of the shell's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "url/url.h"

namespace corvellan::deeplink {

// The `deep-link` component's init: records the configured schemes and applies the
// command-line rule to the process's own command line (arguments that are not UTF-8
// left out). At that point no listener exists yet, so the event reaches nobody.
Result<void> component_init(shell::ComponentContext& ctx);

// The command-line rule: emits "deep-link://new-url" for a command line of the program
// name and exactly one URL of a configured scheme, with `activation_token` (the
// command line's, "" for none), and returns that URL's serialisation. Does nothing
// before the component is set up or when it has no settings.
std::optional<std::string> apply_command_line_rule(const shell::AppHandle& app, const std::vector<std::string>& argv,
                                                   std::string_view activation_token = {});

// The argument scan: the deep-link handler for every `corvellan` URL among `argv`, except
// one whose serialisation is `delivered` (a link the command-line rule's event has
// already brought to the handler, so that it is handled once). `activation_token`
// (empty: none) goes with the first link that presents the window.
void scan_arguments(const shell::AppHandle& app, const std::vector<std::string>& argv,
                    std::string_view allowed_origin, const std::optional<std::string>& delivered = std::nullopt,
                    std::string_view activation_token = {});

// The argument scan over the process's own command line (arguments that are not UTF-8
// left out). Called by the setup step.
void handle_command_line(const shell::AppHandle& app, std::string_view allowed_origin);

// Registers the deep-link listener on "deep-link://new-url" with its own copy of the
// allowed origin text; the event's activation token goes with the first of its links
// that presents the window. Called by the setup step.
void attach_listener(const shell::AppHandle& app, std::string allowed_origin);

// The deep-link handler: checks `link`; when accepted shows and focuses the window
// `main` (with `activation_token`, when not empty) and sets its page's location to the
// target; otherwise writes "rejected deep link: {}". Any thread: window operations go
// to the main thread. True when it presented the window: the token is then used up.
bool handle(const shell::AppHandle& app, const url::Url& link, std::string_view allowed_origin,
            std::string_view activation_token = {});

// A command line forwarded by a second launch: the command-line rule, then the argument
// scan over the links the rule did not announce. Each link is handled once: handling a
// sign-in link twice would load its page twice and spend a one-time code on the first,
// aborted, request. `activation_token` (empty: none) is what the second launch's
// launcher gave it, passed along with the command line: the first accepted link focuses
// the window with it, so the desktop lets the window come to the front, whether the
// link goes through the rule's event or through the scan.
void on_forwarded_command_line(const shell::AppHandle& app, const std::vector<std::string>& argv,
                               std::string_view allowed_origin, std::string_view activation_token = {});

}  // namespace corvellan::deeplink
