// SPDX-License-Identifier: MIT
// Test program for the page bridge, driven by window_test.py: the shell's own component
// list and a window `main` on argv[1] (any URL, the local scheme's pages included, with
// no navigation policy), running argv[2] in the page once its first load has committed.
// argv[3], when given, is the one command-line argument the components see (a deep
// link for `deep-link|get_current`). It prints "probe ready" when the window exists.
// With CORVELLAN_PROBE_KEEP_ALIVE set, the window keeps argv[1]'s origin alive as the
// shell keeps its desk's (recovery, and the shell's page when that page cannot be reached).
#include <cstdlib>

#include "app/allowed_origin.h"
#include "app/components.h"
#include "common/log.h"
#include "config/config.h"
#include "shell/app.h"
#include "url/url.h"

using namespace corvellan;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string url = argv[1];
  const std::string script = argv[2];
  shell::Builder builder;
  app::register_components(builder);
  builder.manage(AllowedOrigin{"corvellan-local://localhost"});
  builder.setup([url, script](shell::App& app) -> Result<void> {
    shell::WindowDescription d;
    d.label = "main";
    d.url = url;
    d.title = "Bridge Probe";
    if (std::getenv("CORVELLAN_PROBE_KEEP_ALIVE")) d.keep_alive_origin = url::origin_text(url).value_or("");
    if (auto r = app.create_window(d); !r) return r;
    app.handle().get_window("main")->eval(script);
    log_line("probe ready");
    return {};
  });
  shell::Builder::BuildError error;
  char* component_argv[] = {argv[0], argc > 3 ? argv[3] : nullptr, nullptr};
  auto application = builder.build(config::app_config(), argc > 3 ? 2 : 1, component_argv, error);
  if (!application) {
    log_line(error.message);
    return 1;
  }
  application->run();
}
