// SPDX-License-Identifier: MIT
#pragma once
// Inside the window-shell layer: the state behind App and AppHandle, and what its files
// share. Callers use shell/app.h.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/app.h"

typedef struct _GMainLoop GMainLoop;

namespace corvellan::shell {

class Ui;
class WorkerPool;

namespace detail {

struct Listener {
  std::string name;
  std::shared_ptr<EventListener> fn;
};

struct Component {
  std::string name;
  ComponentInit init;
};

struct AppState : std::enable_shared_from_this<AppState> {
  const config::Config* config = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();

  std::vector<std::string> argv;
  std::optional<std::string> appimage;
  Result<std::string> executable = unexpected("not read yet");

  std::shared_mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<const void>> state;

  std::mutex events_mutex;
  std::vector<Listener> listeners;

  // Written during build (main thread), read-only afterwards.
  std::vector<Component> components;
  std::vector<std::string> page_scripts;
  std::map<std::string, CommandHandler, std::less<>> commands;
  std::map<std::string, DeferredCommandHandler, std::less<>> deferred_commands;
  std::shared_ptr<ui::Bridge> bridge;  // the page bridge (ui/bridge_transport.h), made on first use
  SetupStep setup;

  // Main thread only.
  GMainLoop* loop = nullptr;  // made by build; lives as long as the process
  std::atomic<bool> loop_ended{false};
  int exit_code = 0;
  std::vector<std::function<void()>> exit_hooks;

  // libcorvellan-ui.so, loaded by build once the components are set up; never unloaded.
  Ui* ui = nullptr;

  // Any thread.
  std::mutex labels_mutex;
  std::set<std::string, std::less<>> live_labels;  // the windows that exist
  std::atomic<bool> restart_requested{false};
  mutable std::mutex restart_watch_mutex;
  AppHandle::RestartWatch restart_watch;  // empty: the plain relaunch
  std::atomic<bool> quit_requested{false};
  WorkerPool* pool = nullptr;  // never freed: see WorkerPool
  std::once_flag pool_once;
};

// Records the calling thread as the main thread (AppHandle::on_main_thread).
void note_main_thread();
// Runs `fn` on the main thread: at once when already there, otherwise from an idle
// source of the default main context (always queued, so calls keep their order).
void post_to_main(AppState& state, std::function<void()> fn);
// Ends the main loop with `code` (main thread).
void quit_loop(AppState& state, int code);
// Flushes the standard streams and ends the process without running destructors: worker
// threads may still hold the application.
[[noreturn]] void flush_and_exit(int code);

// The path /proc/self/exe names now, or the system's error.
Result<std::string> read_executable_path();

// Whether `path` names `folder` itself or something inside it, component by component
// (both absolute and without "." or ".." components).
bool lies_inside(std::string_view path, std::string_view folder);

// The AppImage this process runs from: `appimage` (APPIMAGE) when the running
// `executable` lies inside `appdir` (APPDIR, taken through its real path), as the
// AppImage runtime sets both for its own image; nothing otherwise. A value that some
// other program's image passed down is then ignored with one line.
std::optional<std::string> own_appimage(const char* appimage, const char* appdir,
                                        const Result<std::string>& executable);

// Runs the exit hooks once, in reverse registration order (main thread).
void run_exit_hooks(AppState& state);
// Starts a new, independent process: APPIMAGE when captured, else this executable (its
// path as read at start), with the same arguments minus argument 0, in the same cwd and
// environment; or has the restart watch start it, when one was given. A program that
// cannot be started is reported with one line.
void relaunch(const AppState& state);

}  // namespace detail
}  // namespace corvellan::shell
