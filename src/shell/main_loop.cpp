// SPDX-License-Identifier: MIT
// The main loop: running it, handing work to the main thread, ending it.
#include <glib.h>

#include <cstdio>
#include <cstdlib>

#include "common/guard.h"
#include "common/log.h"
#include "glib/ptr.h"
#include "shell/app_state.h"

namespace corvellan::shell {

namespace {
// The thread that made the application builder.
std::atomic<std::thread::id> g_main_thread{std::this_thread::get_id()};
}  // namespace

namespace detail {

void note_main_thread() { g_main_thread = std::this_thread::get_id(); }

void post_to_main(AppState& state, std::function<void()> fn) {
  if (std::this_thread::get_id() == state.main_thread) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  GUniquePtr<GSource> source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        guarded("main-thread task failed", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source.get(), nullptr);
}

void quit_loop(AppState& state, int code) {
  state.exit_code = code;
  state.quit_requested = true;
  if (state.loop) g_main_loop_quit(state.loop);
}

void flush_and_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace detail

using detail::AppState;

void AppHandle::run_on_main_thread(std::function<void()> fn) const { detail::post_to_main(*state_, std::move(fn)); }

bool AppHandle::on_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

void AppHandle::exit(int code) const {
  detail::post_to_main(*state_, [state = state_, code] { detail::quit_loop(*state, code); });
}

App::~App() = default;

void App::run() {
  AppState& state = *state_;
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        App& app = *static_cast<App*>(data);
        if (!app.state_->setup) return G_SOURCE_REMOVE;
        const Result<void> result =
            guarded("setup step failed", Result<void>(unexpected("an exception escaped")),
                    [&] { return app.state_->setup(app); });
        if (!result) {
          log_line("Failed to setup app: " + result.error());
          detail::flush_and_exit(1);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  if (!state.quit_requested) g_main_loop_run(state.loop);
  // Marked before the restart flag is read, and the flag read once: a restart request
  // racing with this end leads to one relaunch or none, never two (restart.cpp).
  state.loop_ended = true;
  detail::run_exit_hooks(state);
  if (state.restart_requested) {
    detail::relaunch(state);
    detail::flush_and_exit(0);
  }
  detail::flush_and_exit(state.exit_code);
}

}  // namespace corvellan::shell
