// SPDX-License-Identifier: MIT
#include "app/components.h"

#include "app/allowed_origin.h"
#include "deeplink/delivery.h"
#include "instance/component.h"
#include "opener/component.h"
#include "update/component.h"

namespace corvellan::app {
namespace {

// What the running shell does with a command line forwarded by a second launch: the
// deep-link handling, with the allowed origin read from the shared state.
void on_forwarded_command_line(shell::AppHandle app, std::vector<std::string> argv, std::string /*cwd*/) {
  if (const auto* origin = app.try_state<AllowedOrigin>()) {
    deeplink::on_forwarded_command_line(app, argv, origin->text);
  }
}

}  // namespace

// The one list of components, in their fixed order. Each init runs during the build,
// before GTK is initialised (see shell/app.h); a component without behaviour of its own
// yet is registered by name only and still receives its settings.
void register_components(shell::Builder& builder) {
  builder.component("single-instance", instance::component(on_forwarded_command_line));
  builder.component("deep-link", deeplink::component_init);
  builder.component("dialog");
  builder.component("process");
  builder.component("opener", opener::init);
  builder.component("updater", update::init_updater_component);
}

}  // namespace corvellan::app
