// SPDX-License-Identifier: MIT
#include "app/setup.h"

#include "app/allowed_origin.h"
#include "config/config.h"
#include "deeplink/delivery.h"
#include "nav/link_shim.h"
#include "nav/policy.h"
#include "url/url.h"
#include "shell/ui.h"

namespace corvellan::app {

std::string user_agent() { return "CorvellanDesktop/" + std::string(config::app_config().version); }

Result<void> setup(shell::App& app, const SetupCapture& capture) {
  // Resolution already checked the desk URL, so this parse cannot fail.
  auto desk = url::parse(capture.desk_url);
  if (!desk) return unexpected("CORVELLAN_DESK_URL must be a valid URL: " + desk.error());

  // The window `main` on the desk URL.
  shell::WindowDescription main;
  main.label = std::string(kMainWindowLabel);
  main.url = std::string(desk->href());
  main.title = std::string(kWindowTitle);
  main.width = 1280;
  main.height = 800;
  main.min_width = 900;
  main.min_height = 600;
  main.user_agent = user_agent();
  main.page_script = std::string(nav::link_shim_script());
  main.navigation_handler = nav::navigation_policy(app.handle(), capture.origin);
  // Never blank for good: the desk page comes back after an engine crash or a lost network.
  main.keep_alive_origin = capture.origin;
  // The update cycle, detached on the worker pool with its own handle, once the desk
  // page is there: loading the network and TLS libraries and asking the endpoint would
  // otherwise take the processor from the engine's processes while they bring it up.
#if CORVELLAN_SELF_UPDATE
  main.after_first_load = [handle = app.handle(), &ui = app.ui()] {
    handle.spawn([handle, &ui] { ui.run_update_cycle(handle); });
  };
#endif

  // The page starts loading; nothing waits for it.
  if (auto created = app.create_window(main); !created) return created;

  // Links announced by the deep-link component from now on.
  deeplink::attach_listener(app.handle(), capture.origin);

  // Links on the process's own command line: the component announced them during the
  // build, before the listener existed, so they are handled here.
  deeplink::handle_command_line(app.handle(), app.handle().state<AllowedOrigin>().text);

  return {};
}

}  // namespace corvellan::app
