// SPDX-License-Identifier: MIT
#include "app/setup.h"

#include "config/config.h"
#include "deeplink/delivery.h"
#include "nav/link_shim.h"
#include "nav/policy.h"
#include "url/url.h"
#include "update/cycle.h"

namespace corvellan::app {

std::string user_agent() { return "CorvellanDesktop/" + std::string(config::app_config().version); }

Result<void> setup(shell::App& app, const SetupCapture& capture) {
  // 1. The desk URL parsed; resolution already checked it, so this cannot fail.
  auto desk = url::parse(capture.desk_url);
  if (!desk) return unexpected("CORVELLAN_DESK_URL must be a valid URL: " + desk.error());

  // 2-3. The window `main`.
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

  // 4. Create it; the page starts loading and nothing waits for it.
  if (auto created = app.create_window(main); !created) return created;

  // 5. Deep-link listener on "deep-link://new-url" (handle copy + capture.origin).
  deeplink::attach_listener(app.handle(), capture.origin);

  // 6. Deep links on the process's own command line (program path first, arguments
  //    that are not UTF-8 left out) to the deep-link handling.
  deeplink::handle_command_line(app.handle());

  // 7. The update cycle, detached on the worker pool with its own handle copy.
  app.handle().spawn([handle = app.handle()] { update::run_update_cycle(handle); });

  return {};
}

}  // namespace corvellan::app
