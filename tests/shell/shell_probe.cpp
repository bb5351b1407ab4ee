// SPDX-License-Identifier: MIT
// Test program for the window-shell layer, driven by window_test.py: opens one window
// on argv[1] and exercises components, state, events, held scripts, worker tasks and
// the navigation handler, reporting on standard error. argv[2], when given, replaces
// the script evaluated before the first load commits.
#include <thread>

#include "common/log.h"
#include "config/config.h"
#include "shell/app.h"

using namespace corvellan;

namespace {
struct ProbeState {
  std::string text;
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string url = argv[1];
  const std::string held_script =
      argc > 2 ? argv[2]
               : "fetch('/held?href=' + encodeURIComponent(location.href) + '&scripts=' + "
                 "document.documentElement.dataset.scripts)";
  shell::Builder builder;
  for (const char* name : {"deep-link", "probe"}) {
    builder.component(name, [](shell::ComponentContext& ctx) -> Result<void> {
      log_line("init " + std::string(ctx.name) + " settings=" + (ctx.settings ? ctx.settings->dump() : "none") +
               " argc=" + std::to_string(ctx.argv.size()));
      ctx.add_page_script("window.__probeComponentScript = (window.__probeComponentScript || 0) + 1;");
      return {};
    });
  }
  builder.manage(ProbeState{"shared"});
  builder.setup([url, held_script](shell::App& app) -> Result<void> {
    shell::AppHandle handle = app.handle();
    handle.listen("probe://ping", [](std::string_view payload) {
      log_line("event probe://ping payload=" + std::string(payload) +
               (shell::AppHandle::on_main_thread() ? " on=main" : " on=worker"));
    });
    shell::WindowDescription d;
    d.label = "main";
    d.url = url;
    d.title = "Shell Probe";
    d.width = 640;
    d.height = 480;
    d.page_script = "document.documentElement.dataset.scripts = String(window.__probeComponentScript);";
    d.navigation_handler = [](std::string_view uri) {
      log_line("navigation " + std::string(uri));
      return uri.find("/blocked") == std::string_view::npos ? shell::NavigationDecision::kAllow
                                                              : shell::NavigationDecision::kCancel;
    };
    if (auto r = app.create_window(d); !r) return r;
    // Given before the first load commits: must run in the loaded document.
    handle.get_window("main")->eval(held_script);
    handle.spawn([handle] {
      handle.emit("probe://ping", "[" + std::to_string(handle.state<ProbeState>().text.size()) + "]");
      if (auto w = handle.get_window("main")) {
        w->show();
        w->set_focus();
        w->eval("fetch('/from-worker')");
      }
      log_line(std::string("missing window: ") + (handle.get_window("other") ? "found" : "none"));
    });
    return {};
  });
  shell::Builder::BuildError error;
  auto app = builder.build(config::app_config(), argc, argv, error);
  if (!app) {
    log_line(error.message);
    return 1;
  }
  app->run();
}
