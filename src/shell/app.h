// SPDX-License-Identifier: MIT
#pragma once
// The window-shell layer over GTK 3 and WebKitGTK 4.1: one application, its main loop,
// its windows, its components, typed shared state, named application events and a
// worker pool.
//
// Life of an application:
//   Builder b;                                      // main thread
//   b.component("single-instance", init);           // registration order is init order
//   b.manage(AllowedOrigin{...});                   // shared state, once per type
//   b.setup([](App& app) -> Result<void> {...});    // runs once when the loop is ready
//   auto app = b.build(config, argc, argv);         // components, then GTK
//   app->run();                                     // never returns
//
// Threads: Builder and App are main-thread objects. AppHandle is a cheap-to-copy
// reference usable from any thread; window operations through it are handed to the
// main thread and not waited for (done at once when already on the main thread).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvellan::config {
struct Config;
}

namespace corvellan::ui {
struct Bridge;  // the page bridge's state, kept by libcorvellan-ui.so (ui/bridge_transport.h)
}

namespace corvellan::shell {

namespace detail {
struct AppState;
// Stores `value` under `type` unless that type is already stored; false then.
bool store_state(AppState& state, std::type_index type, std::shared_ptr<const void> value);
const void* find_state(const AppState& state, std::type_index type);
[[noreturn]] void missing_state(std::type_index type);
}  // namespace detail

// What a navigation handler answers for one navigation action.
enum class NavigationDecision { kAllow, kCancel };

// Called on the main thread from the web view's navigation decision, for navigation
// actions of the top-level frame and of subframes alike (new-window requests do not
// reach it), with the request's URI text exactly as the engine gives it. Navigations
// the engine reports without a URI go ahead without calling the handler.
using NavigationHandler = std::function<NavigationDecision(std::string_view uri)>;

// The description of a window to create.
struct WindowDescription {
  std::string label;  // unique among the application's windows
  std::string url;    // content URL, loaded as given
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  int min_width = 0;  // minimum inner size, logical pixels; 0 = none
  int min_height = 0;
  // Replaces the engine's whole default user agent when not empty.
  std::string user_agent;
  // Injected at document start into the top-level frame of every document, after the
  // page scripts the components added. Empty = none.
  std::string page_script;
  NavigationHandler navigation_handler;  // empty = engine default (allow everything)
  // The origin text of the pages the window brings back by itself: after its web content
  // process ended it reloads the last committed page of this origin (repeated ends back
  // off), and a load of this origin that failed at the network level is retried (when
  // the network comes back, else after 2 s, 4 s … up to 60 s) until a load commits or
  // the window goes elsewhere. Empty = neither.
  std::string keep_alive_origin;
  // Runs once on the main thread when the window's first load has finished (its page,
  // or the engine's error page, is there), or kFirstLoadPatience after the window was
  // created when it has not by then: work that should not take the processor from the
  // first page waits for it. Empty = none.
  std::function<void()> after_first_load;
  static constexpr int kFirstLoadPatienceMs = 10000;
};

class AppHandle;
struct MessageDialog;  // shell/message_dialog.h

// A window by label, obtained from AppHandle::get_window. Cheap to copy, any thread.
// Operations on a window that has gone are ignored.
class Window {
 public:
  const std::string& label() const { return label_; }
  void show() const;
  // Brings the window to the front and gives it the input focus. `activation_token`, when
  // not empty, is what the launcher of the action gave (a Wayland xdg-activation token or
  // an X11 startup notification id): with it the desktop lets the window come forward
  // instead of only marking it as wanting attention.
  void set_focus(std::string activation_token = {}) const;
  // Runs `script` in the window's top-level page. A script given before the window's
  // first load has committed is held and run when it commits, in the order given.
  void eval(std::string script) const;

 private:
  friend class AppHandle;
  Window(std::shared_ptr<detail::AppState> state, std::string label)
      : state_(std::move(state)), label_(std::move(label)) {}
  std::shared_ptr<detail::AppState> state_;
  std::string label_;
};

// Handler of a page command (key "plugin:<component>|<command>"). Runs on the main
// thread; the payload is the call's JSON arguments.
using CommandHandler = std::function<Result<nlohmann::json>(AppHandle app, const nlohmann::json& payload)>;
// Settles one page call with the command's result or error text: once, from any thread
// (the answer reaches the page on the main thread).
using CommandReply = std::function<void(Result<nlohmann::json> outcome)>;
// Handler of a page command that answers through `reply`, at once or later (after a
// dialog has been answered, for example). Runs on the main thread.
using DeferredCommandHandler =
    std::function<void(AppHandle app, const nlohmann::json& payload, CommandReply reply)>;

// Listener of a named application event; receives the payload text and the activation
// token the emission carries ("" for none): what the launcher of the action behind the
// event gave, for bringing a window to the front (Window::set_focus).
using EventListener = std::function<void(std::string_view payload, std::string_view activation_token)>;
// Listener that takes the payload alone.
using PayloadListener = std::function<void(std::string_view payload)>;

// The cheap-to-copy reference to the running application, usable from any thread.
class AppHandle {
 public:
  // --- shared state -------------------------------------------------------------
  // Stores `value` as the shared state of type T. Once per type: false (and nothing
  // stored) when a T is already there. Any thread.
  template <typename T>
  bool manage(T value) const {
    return detail::store_state(*state_, typeid(T), std::make_shared<const T>(std::move(value)));
  }
  // The stored T, or nullptr.
  template <typename T>
  const T* try_state() const {
    return static_cast<const T*>(detail::find_state(*state_, typeid(T)));
  }
  // The stored T; a missing T ends the process with a fatal line naming the type.
  template <typename T>
  const T& state() const {
    if (const T* p = try_state<T>()) return *p;
    detail::missing_state(typeid(T));
  }

  // --- configuration and process inputs ----------------------------------------------
  const config::Config& config() const;
  // The command-line arguments as bytes, program name or path first, captured at build.
  const std::vector<std::string>& argv() const;
  // APPIMAGE as captured at build, when set and this program runs from inside APPDIR.
  const std::optional<std::string>& appimage() const;
  // The path of this executable as it was at build: the file an update replaces when
  // there is no APPIMAGE, and what a relaunch starts (read at start, since the running
  // copy may have been replaced on disk by then). The system's error when it could not
  // be read.
  const Result<std::string>& executable() const;

  // --- application events ----------------------------------------------------------
  // Registers `listener` for the event `name` for the life of the application. Any thread.
  void listen(std::string name, EventListener listener) const;
  void listen(std::string name, PayloadListener listener) const;
  // Runs every listener of `name` at once on the calling thread, in registration
  // order, before returning, each with `payload` and `activation_token`.
  void emit(std::string_view name, std::string_view payload, std::string_view activation_token = {}) const;

  // --- windows -----------------------------------------------------------------------
  // The window labelled `label`, when it exists (created and not yet destroyed).
  std::optional<Window> get_window(std::string_view label) const;

  // A fresh activation token for a program the shell is about to start on the user's
  // behalf (a browser for a link), so that its window may come to the front: asked of
  // the toolkit, on Wayland through xdg-activation. Empty where the platform gives none
  // (X11, a compositor without xdg-activation, before the toolkit is loaded). Main
  // thread only; blocks for one round trip to the compositor.
  std::string new_activation_token() const;

  // --- dialogs -----------------------------------------------------------------------
  // Shows `dialog` (shell/message_dialog.h) on the main thread and blocks the calling thread until
  // it is answered: the response of the button chosen, kResponseDeleteEvent when it was
  // closed, kResponseNone when it was destroyed without an answer or the main loop had
  // already ended. On the main thread it waits in a nested main loop.
  int ask(const MessageDialog& dialog) const;
  // Shows `dialog` on the main thread and returns without waiting; `done` runs on the
  // main thread with the response, as for ask. Any thread.
  void show_message_dialog(MessageDialog dialog, std::function<void(int response)> done) const;

  // --- threads -----------------------------------------------------------------------
  // Runs `task` on the worker pool. Detached: nobody waits for it, and a task still
  // running when the main loop ends is abandoned (the process exits without joining).
  void spawn(std::function<void()> task) const;
  // Hands `fn` to the main thread (runs at once when called on the main thread).
  void run_on_main_thread(std::function<void()> fn) const;
  static bool on_main_thread();

  // --- ending ------------------------------------------------------------------------
  // Ends the main loop; the process then exits with `code`. Any thread.
  void exit(int code) const;
  // Restart request. On the main thread: runs the exit hooks, relaunches and exits 0.
  // Elsewhere: sets the restart flag and ends the main loop with kRestartExitCode,
  // then blocks the calling thread for good; after the loop the main thread runs the
  // exit hooks, relaunches and exits 0. Relaunch starts APPIMAGE when captured, else
  // this executable, with argv minus argument 0, in the same cwd and environment (or
  // hands that to the restart watch, see watch_restart).
  // Exactly one relaunch follows a request the main thread sees; a request made after
  // the loop ended for another reason and the main thread settled on a plain exit
  // changes nothing (the process ends with the loop's code).
  [[noreturn]] void request_restart() const;
  static constexpr int kRestartExitCode = 2147483647;
  // Registers clean-up run on the main thread after the loop, before the process exits
  // or relaunches (e.g. giving up a bus name). Run in reverse registration order.
  void on_exit(std::function<void()> hook) const;
  // Hands the restart's start of the new program to `watch`, in place of the plain
  // relaunch: it gets the program and the arguments the relaunch would start with, starts
  // it and may wait for it (after an update the update cycle watches whether the new
  // version comes up and goes back when it does not: ui/restart_watch.h). It runs on the
  // main thread after the exit hooks; the process exits 0 when it returns. The last one
  // given counts. Any thread.
  using RestartWatch = std::function<void(const std::string& program, const std::vector<std::string>& args)>;
  void watch_restart(RestartWatch watch) const;

 private:
  friend class App;
  friend class Builder;
  friend class Window;
  friend struct ComponentContext;
  friend struct ui::Bridge;
  explicit AppHandle(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AppState> state_;
};

// What a component's init receives.
struct ComponentContext {
  AppHandle app;
  std::string_view name;                         // the registration name
  const std::optional<nlohmann::json>& settings;  // its plugin_settings entry, if any
  const std::vector<std::string>& argv;          // as AppHandle::argv()

  // Adds a page script (top frame, document start) placed before every window's own
  // page script, in component registration order.
  void add_page_script(std::string script) const;
  // Adds the page command "plugin:<name>|<command>".
  void add_page_command(std::string_view command, CommandHandler handler) const;
  // Adds the page command "plugin:<name>|<command>" that answers through its reply.
  void add_deferred_page_command(std::string_view command, DeferredCommandHandler handler) const;
};

// A component's init: runs once, on the main thread, in registration order, during
// Builder::build BEFORE GTK is initialised (so a forwarding second instance never
// touches the display; an init must not call GTK). It may end the process itself
// (std::exit(0)), or fail: build then fails with its error text.
using ComponentInit = std::function<Result<void>(ComponentContext& ctx)>;

class App;
// The one-time setup step; runs on the main thread once the main loop is ready.
using SetupStep = std::function<Result<void>(App& app)>;

class Builder {
 public:
  Builder();
  // Registers a component. Names are unique; order of registration = order of init.
  Builder& component(std::string name, ComponentInit init = {});
  template <typename T>
  Builder& manage(T value) {
    handle_.manage<T>(std::move(value));
    return *this;
  }
  Builder& setup(SetupStep step);

  // Captures argv and APPIMAGE, initialises the components in registration order,
  // then loads libcorvellan-ui.so and initialises GTK (with only the program name as
  // its arguments). Errors: a component's error text or the library's loading error;
  // GTK failure as "Failed to initialize gtk backend!: ..." (the caller prints it as is
  // and ends: it is its own fatal message); a library of the host missing as the line
  // that names it and its package (host/check.h: the caller reports it and ends with 127).
  enum class BuildFailure { kComponent, kToolkit, kMissingLibrary };
  struct BuildError {
    BuildFailure kind;
    std::string message;
  };
  // Returns nullptr and fills `error` on failure.
  std::unique_ptr<App> build(const config::Config& config, int argc, char** argv, BuildError& error);

 private:
  AppHandle handle_;
};

class Ui;

class App {
 public:
  ~App();
  AppHandle handle() const { return AppHandle(state_); }
  const config::Config& config() const { return handle().config(); }
  // The GTK/WebKit half, libcorvellan-ui.so (shell/ui.h). Lives as long as the process.
  Ui& ui() const;

  // Creates a window (main thread only): GtkWindow + WebKitWebView, starts loading.
  // Fails when the web view data directory cannot be created.
  Result<void> create_window(const WindowDescription& description);

  // Runs the main loop; runs the setup step once when it is ready ("Failed to setup
  // app: <error>" and exit 1 when it fails); after the loop runs the exit hooks and
  // exits with the loop's exit code (or relaunches after a restart request).
  [[noreturn]] void run();

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AppState> state_;
};

}  // namespace corvellan::shell
