// SPDX-License-Identifier: MIT
// Process entry: resolve the desk URL, assemble the application, build it and run it.

#include "app/allowed_origin.h"
#include "app/components.h"
#include "app/desk_url.h"
#include "app/setup.h"
#include "common/log.h"
#include "config/config.h"
#include "shell/app.h"
#include "url/url.h"

int main(int argc, char** argv) {
  using namespace corvellan;

  // 1. Desk URL and its origin text.
  std::string desk_url = app::resolve_desk_url_from_environment();
  std::optional<std::string> origin = url::origin_text(desk_url);
  if (!origin) {
    log_line("CORVELLAN_DESK_URL must be a valid URL");
    return 1;
  }

  // 2-3. Builder and the six components.
  shell::Builder builder;
  app::register_components(builder);

  // 4. AllowedOrigin.
  builder.manage(AllowedOrigin{*origin});

  // 5. The setup step with its capture.
  builder.setup([capture = app::SetupCapture{std::move(desk_url), *origin}](shell::App& a) {
    return app::setup(a, capture);
  });

  // 6. Build: components in order (a second instance ends here), then GTK.
  shell::Builder::BuildError error;
  auto application = builder.build(config::app_config(), argc, argv, error);
  if (!application) {
    if (error.kind == shell::Builder::BuildFailure::kToolkit) {
      log_line(error.message);
    } else {
      log_line("error while running Corvellan desktop app: " + error.message);
    }
    return 1;
  }

  // 7-8. Main loop; the setup step runs once it is ready. Never returns.
  application->run();
}
