// SPDX-License-Identifier: MIT
// The application builder: components in registration order, then the UI library and
// the toolkit.
#include <glib.h>

#include <cstdlib>
#include <future>

#include "bridge/access.h"
#include "bridge/commands.h"
#include "config/bundle_type.h"
#include "config/config.h"
#include "glib/ptr.h"
#include "host/check.h"
#include "shell/app_state.h"
#include "shell/ui.h"

namespace corvellan::shell {

using detail::AppState;

void ComponentContext::add_page_script(std::string script) const {
  app.state_->page_scripts.push_back(std::move(script));
}

void ComponentContext::add_page_command(std::string_view command, CommandHandler handler) const {
  app.state_->commands.insert_or_assign(bridge::command_key(name, command), std::move(handler));
}

void ComponentContext::add_deferred_page_command(std::string_view command, DeferredCommandHandler handler) const {
  app.state_->deferred_commands.insert_or_assign(bridge::command_key(name, command), std::move(handler));
}

Builder::Builder() : handle_(std::make_shared<AppState>()) { detail::note_main_thread(); }

Ui& App::ui() const { return *state_->ui; }

Builder& Builder::component(std::string name, ComponentInit init) {
  handle_.state_->components.push_back({std::move(name), std::move(init)});
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  handle_.state_->setup = std::move(step);
  return *this;
}

std::unique_ptr<App> Builder::build(const config::Config& config, int argc, char** argv, BuildError& error) {
  AppState& state = *handle_.state_;
  state.config = &config;
  state.main_thread = std::this_thread::get_id();
  for (int i = 0; i < argc; ++i) state.argv.emplace_back(argv[i]);
  state.executable = detail::read_executable_path();
  state.appimage = detail::own_appimage(std::getenv("APPIMAGE"), std::getenv("APPDIR"), state.executable);

  // The platform's own `app` commands, answered like any component's.
  for (std::string_view command : bridge::app_commands()) {
    state.commands.insert_or_assign(bridge::command_key("app", command), [command](AppHandle, const nlohmann::json&) {
      return bridge::run_app_command(command, config::current_bundle_type());
    });
  }

  // Components first, before the toolkit opens the display: a second instance that
  // forwards its command line ends in here without touching the display.
  //
  // Loading the UI library (the toolkit, the web engine and theirs: the longest step
  // of start-up, most of it the loader's relocations) starts on a thread of its own as
  // soon as the first component, the single-instance guard, has let this process go
  // on, and overlaps the other components. Not earlier: a second instance ends inside
  // the guard, and its exit would wait for the loader's lock, held by a load.
  std::future<Result<Ui*>> ui_loading;
  for (const auto& component : state.components) {
    if (component.init) {
      const std::optional<nlohmann::json> settings = config.plugin_settings(component.name);
      ComponentContext ctx{handle_, component.name, settings, state.argv};
      if (auto result = component.init(ctx); !result) {
        error = {BuildFailure::kComponent, result.error()};
        return nullptr;
      }
    }
    if (!ui_loading.valid()) ui_loading = std::async(std::launch::async, detail::load_ui);
  }

  // Only a process that goes on from here needs the toolkit and the web engine.
  auto ui = ui_loading.valid() ? ui_loading.get() : detail::load_ui();
  if (!ui) {
    // The loader names one missing library; the line names every one and its package.
    if (auto missing = host::missing_after_load_error(host::kShell, ui.error(), kUiLibrary); !missing.empty()) {
      error = {BuildFailure::kMissingLibrary, host::cannot_start_line(missing)};
      return nullptr;
    }
    error = {BuildFailure::kComponent, ui.error()};
    return nullptr;
  }
  state.ui = *ui;
  if (auto toolkit = state.ui->init(argc > 0 ? argv[0] : "corvellan-core", config); !toolkit) {
    error = {BuildFailure::kToolkit, toolkit.error()};
    return nullptr;
  }
  state.loop = g_main_loop_new(nullptr, FALSE);
  return std::unique_ptr<App>(new App(handle_.state_));
}

}  // namespace corvellan::shell
