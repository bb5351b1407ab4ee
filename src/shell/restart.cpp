// SPDX-License-Identifier: MIT
// Exit hooks and the restart request: relaunching this program after the loop.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/guard.h"
#include "common/log.h"
#include "common/spawn.h"
#include "glib/ptr.h"
#include "shell/app_state.h"

namespace corvellan::shell {
namespace detail {

Result<std::string> read_executable_path() {
  GUniquePtr<GError> error;
  GUniquePtr<char> path(g_file_read_link("/proc/self/exe", out(error)));
  if (!path) return unexpected(message_or(error, "cannot read /proc/self/exe"));
  return std::string(path.get());
}

bool lies_inside(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  if (folder.empty() || !path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

std::optional<std::string> own_appimage(const char* appimage, const char* appdir,
                                        const Result<std::string>& executable) {
  if (!appimage) return std::nullopt;
  bool inside = false;
  if (appdir && *appdir && executable) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(appdir, nullptr), &std::free);
    inside = real && lies_inside(*executable, real.get());
  }
  if (inside) return std::string(appimage);
  log_line(std::string("ignored APPIMAGE=") + appimage + ": this program does not run from that image's APPDIR");
  return std::nullopt;
}

void relaunch(const AppState& state) {
  if (!state.appimage && !state.executable) {
    log_line("cannot restart: " + state.executable.error());
    return;
  }
  const std::string& program = state.appimage ? *state.appimage : *state.executable;
  const std::vector<std::string> rest(state.argv.begin() + (state.argv.empty() ? 0 : 1), state.argv.end());
  AppHandle::RestartWatch watch;
  {
    std::lock_guard lock(state.restart_watch_mutex);
    watch = state.restart_watch;
  }
  if (watch) {
    guarded("restart watch failed", [&] { watch(program, rest); });
    return;
  }
  // A session of its own, the shell's standard streams and nothing else of the shell's
  // (its display connection, bus socket, web engine pipes).
  auto started = spawn(program, rest, SpawnSetup(ChildStreams{}, /*new_session=*/true), /*search_path=*/false);
  if (!started) log_line("cannot restart " + program + ": " + started.error());
}

void run_exit_hooks(AppState& state) {
  auto hooks = std::move(state.exit_hooks);
  state.exit_hooks.clear();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

}  // namespace detail

void AppHandle::request_restart() const {
  detail::AppState& state = *state_;
  if (std::this_thread::get_id() == state.main_thread) {
    detail::run_exit_hooks(state);
    detail::relaunch(state);
    detail::flush_and_exit(0);
  }
  // The main thread marks the loop ended, then reads this flag once (App::run); this
  // thread sets the flag, then reads that mark. Whichever runs second sees the other's
  // write, so a request that races with the loop ending for another reason is either
  // seen by the main thread, which relaunches once, or comes after it has settled on a
  // plain exit. Only the main thread relaunches: two relaunches cannot happen.
  state.restart_requested = true;
  if (!state.loop_ended) detail::post_to_main(state, [s = state_] { detail::quit_loop(*s, kRestartExitCode); });
  // The main thread ends the process; this thread never resumes.
  while (true) pause();
}

void AppHandle::watch_restart(RestartWatch watch) const {
  std::lock_guard lock(state_->restart_watch_mutex);
  state_->restart_watch = std::move(watch);
}

void AppHandle::on_exit(std::function<void()> hook) const {
  detail::post_to_main(*state_, [state = state_, hook = std::move(hook)]() mutable {
    state->exit_hooks.push_back(std::move(hook));
  });
}

}  // namespace corvellan::shell
