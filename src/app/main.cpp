// SPDX-License-Identifier: MIT
// Process entry: resolve the desk URL, assemble the application, build it and run it.

#include "app/allowed_origin.h"
#include "app/components.h"
#include "app/desk_url.h"
#include "app/setup.h"
#include "common/log.h"
#include "config/config.h"
#include "host/check.h"
#include "shell/app.h"
#include "url/url.h"

int main(int argc, char** argv) {
  using namespace corvellan;

  // The desk URL and its origin text, before anything else: an invalid one ends here.
  std::string desk_url = app::resolve_desk_url_from_environment();
  std::optional<std::string> origin = url::origin_text(desk_url);
  if (!origin) {
    log_line("CORVELLAN_DESK_URL must be a valid URL");
    return 1;
  }

  // The six components, in their fixed order.
  shell::Builder builder;
  app::register_components(builder);

  builder.manage(AllowedOrigin{*origin});

  // Runs once the main loop is ready: the window, deep links, the update cycle.
  builder.setup([capture = app::SetupCapture{std::move(desk_url), *origin}](shell::App& a) {
    return app::setup(a, capture);
  });

  // Components in order (a second instance ends here), then GTK.
  shell::Builder::BuildError error;
  auto application = builder.build(config::app_config(), argc, argv, error);
  if (!application) {
    if (error.kind == shell::Builder::BuildFailure::kMissingLibrary) {
      host::report_cannot_start(error.message);
      return 127;
    }
    if (error.kind == shell::Builder::BuildFailure::kToolkit) {
      log_line(error.message);
    } else {
      log_line("error while running Corvellan desktop app: " + error.message);
    }
    return 1;
  }

  // Never returns.
  application->run();
}
