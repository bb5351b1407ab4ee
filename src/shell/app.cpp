// SPDX-License-Identifier: MIT
#include "shell/app.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "config/config.h"
#include "shell/data_dir.h"
#include "shell/gobject_ptr.h"

// Runs a GTK and WebKitGTK application around one shared AppState. Building runs the component
// inits, then initialises GTK and makes the main loop; run() then drives that loop, calls the exit
// hooks and ends the process instead of returning. Windows and exit hooks belong to the main
// thread, so calls on them from other threads are queued to it as closures, while shared state,
// listeners and live labels have a mutex each. Windows are addressed by label and looked up when a
// closure runs, so a call on a closed window does nothing.
extern char** environ;

namespace corvellan::shell {

namespace {

// The thread that made the application builder.
std::atomic<std::thread::id> g_main_thread{std::this_thread::get_id()};

// A detached pool of worker threads, started on first use and never torn down: the
// process exits without joining it, so a task stuck on the network cannot keep the
// process alive.
class WorkerPool {
 public:
  // A thread is added only when no worker is idle and fewer than four exist. With four long tasks
  // running, a fifth stays queued until one of them returns.
  void spawn(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      if (idle_ == 0 && threads_ < kMaxThreads) {
        ++threads_;
        // The detached thread keeps using `this`, so a pool must never be destroyed once it has
        // spawned a task.
        std::thread([this] { loop(); }).detach();
      }
    }
    ready_.notify_one();
  }

 private:
  static constexpr int kMaxThreads = 4;
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      // The count also rises when a task is already queued, but then the wait returns without
      // releasing the mutex, so spawn() never sees that brief value.
      ++idle_;
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // The task runs unlocked so that other workers can take tasks meanwhile and the task itself
      // may call spawn().
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

// Falls back to the mangled name when demangling fails, so the result is always printable in a log
// line.
std::string type_name(std::type_index type) {
  int status = 0;
  GUniquePtr<char> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status));
  return status == 0 && demangled ? demangled.get() : type.name();
}

// _Exit skips static destructors and atexit handlers, which could otherwise pull objects away from
// detached workers that are still running. It need not flush stdio either, hence the explicit
// flushes.
[[noreturn]] void flush_and_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

namespace detail {

// Main-thread record of one window.
struct WindowEntry {
  GtkWidget* window = nullptr;     // owned by GTK (toplevel)
  WebKitWebView* view = nullptr;   // child of window
  // When empty, navigations are left to the engine's default policy.
  NavigationHandler navigation_handler;
  bool committed = false;          // first load committed
  // Scripts passed to Window::eval before the first commit, in call order; on_load_changed runs
  // and clears them.
  std::vector<std::string> held_scripts;
};

// The callback is shared so that emit() can copy the pointer under the lock and call it
// afterwards, even if the listener is removed in between.
struct Listener {
  ListenerId id;
  std::string name;
  std::shared_ptr<EventListener> fn;
};

struct Component {
  std::string name;
  ComponentInit init;
};

// Kept alive by shared_ptr copies in handles, windows, queued closures and destroy handlers, so
// whichever of them goes last frees it.
struct AppState {
  // Borrowed from the caller of Builder::build, which must keep it alive as long as the state is
  // used.
  const config::Config* config = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();

  std::vector<std::string> argv;
  std::string cwd;
  std::optional<std::string> appimage;

  std::shared_mutex state_mutex;
  // A shared_ptr<const void> made from a typed shared_ptr keeps the original deleter, so the
  // stored object is destroyed as its real type.
  std::unordered_map<std::type_index, std::shared_ptr<const void>> state;

  std::mutex events_mutex;
  std::vector<Listener> listeners;
  ListenerId next_listener = 1;

  // Written during build (main thread), read-only afterwards.
  std::vector<Component> components;
  std::vector<std::string> page_scripts;
  // Keyed as "plugin:<component>|<command>", see add_page_command.
  std::map<std::string, CommandHandler, std::less<>> commands;
  SetupStep setup;

  // Main thread only.
  GMainLoop* loop = nullptr;
  // Atomic because request_restart reads it from other threads.
  std::atomic<bool> loop_ended{false};
  int exit_code = 0;
  std::vector<std::function<void()>> exit_hooks;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
  WebKitWebContext* web_context = nullptr;  // shared by every window; lives as long as the process

  // Any thread.
  std::mutex labels_mutex;
  // Mirrors the keys of `windows`, so that get_window can answer on any thread without touching
  // the main thread's map.
  std::set<std::string, std::less<>> live_labels;
  std::atomic<bool> restart_requested{false};
  // Remembers a quit asked for before the loop runs; g_main_loop_quit on a loop that has not
  // started has no lasting effect.
  std::atomic<bool> quit_requested{false};
  WorkerPool* pool = nullptr;  // never freed, see WorkerPool
  std::once_flag pool_once;
};

// Returns false and keeps the existing value when the type is already stored; the new value is
// dropped.
bool store_state(AppState& state, std::type_index type, std::shared_ptr<const void> value) {
  std::unique_lock lock(state.state_mutex);
  return state.state.emplace(type, std::move(value)).second;
}

// The raw pointer stays valid after the lock is released because store_state never replaces an
// entry. Returns null for a type that was not stored.
const void* find_state(const AppState& state, std::type_index type) {
  auto& s = const_cast<AppState&>(state);
  std::shared_lock lock(s.state_mutex);
  auto it = s.state.find(type);
  return it == s.state.end() ? nullptr : it->second.get();
}

// Asking for a state that was never stored is treated as a programming error: the type is logged
// and the process aborts.
void missing_state(std::type_index type) {
  log_line("state not managed for type " + type_name(type));
  std::abort();
}

}  // namespace detail

using detail::AppState;
using detail::WindowEntry;

namespace {

// Runs `fn` on the main thread: at once when already there, otherwise from an idle
// source of the default main context (always queued, so calls keep their order).
void post_to_main(AppState& state, std::function<void()> fn) {
  // On the main thread the closure has finished when this returns, and it overtakes closures that
  // other threads have queued but the loop has not yet dispatched.
  if (std::this_thread::get_id() == state.main_thread) {
    fn();
    return;
  }
  // The source carries only a pointer, so the closure lives on the heap. The destroy notify
  // deletes it when the source is removed, whether or not it ran.
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // An idle source's usual priority ranks below GTK's redraws; the default priority keeps queued
  // calls from waiting behind them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  // The main context took its own reference when the source was attached.
  g_source_unref(source);
}

// Main thread only. A later call overwrites the exit code of an earlier one. Setting the flag as
// well as quitting the loop covers a call made before run().
void quit_loop(AppState& state, int code) {
  state.exit_code = code;
  state.quit_requested = true;
  if (state.loop) g_main_loop_quit(state.loop);
}

WindowEntry* find_window(AppState& state, std::string_view label) {
  auto it = state.windows.find(label);
  return it == state.windows.end() ? nullptr : it->second.get();
}

// Fire and forget: there is no callback, so script errors and results are dropped.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Starts a new, independent process: APPIMAGE when captured, else this executable,
// with the same arguments minus argument 0, in the same cwd and environment.
void relaunch(const AppState& state) {
  // Does not end the current process; callers follow it with flush_and_exit. Returns silently when
  // the executable's path cannot be read.
  std::string program;
  if (state.appimage) {
    program = *state.appimage;
  } else {
    GUniquePtr<char> self(g_file_read_link("/proc/self/exe", nullptr));
    if (!self) return;
    program = self.get();
  }
  std::vector<char*> args;
  args.push_back(program.data());
  // Copied because the spawn call wants mutable strings. An argv of {"app", "--x"} leaves {"--x"};
  // the empty check keeps begin() + 1 from passing the end.
  std::vector<std::string> rest(state.argv.begin() + (state.argv.empty() ? 0 : 1), state.argv.end());
  for (auto& a : rest) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session keeps the new process out of this one's process group and controlling terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  posix_spawn(&pid, program.c_str(), nullptr, &attr, args.data(), environ);  // failure is ignored
  posix_spawnattr_destroy(&attr);
}

// Hooks run last registered first. The list is moved out beforehand, so a hook that registers
// another does not disturb the iteration, and a second call does not repeat hooks already run.
void run_exit_hooks(AppState& state) {
  auto hooks = std::move(state.exit_hooks);
  state.exit_hooks.clear();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

// --- the shared web context ----------------------------------------------------------

void serve_local_scheme(WebKitURISchemeRequest* request, gpointer) {
  // Answers from the embedded assets only, and only for the host "localhost". An empty path or "/"
  // becomes "/index.html"; an unparsable URI, another host or an unknown path ends in a not-found
  // error.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::optional<config::Asset> asset;
  if (parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0) {
    std::string_view path = g_uri_get_path(parsed);
    asset = config::embedded_asset(path.empty() || path == "/" ? std::string_view("/index.html") : path);
  }
  // Released only after the lookup, because `path` is a view into the parsed URI.
  if (parsed) g_uri_unref(parsed);
  if (!asset) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const auto size = static_cast<gssize>(asset->body.size());
  // g_bytes_new copies the body, so the stream does not depend on `asset` after this function
  // returns.
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  auto stream = GRefPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream.get(), size, std::string(asset->mime_type).c_str());
}

// Creates the directory (mode 0700, parents as usual) and an empty cookie file (mode
// 0600) when missing: the directory holds the signed-in session's cookies in clear text,
// and the engine keeps existing modes.
Result<void> prepare_data_dir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    GUniquePtr<char> parent(g_path_get_dirname(dir.c_str()));
    // The parents get 0777 less the umask, and only the last directory is restricted to 0700.
    // EEXIST is accepted because another process may create it between the stat and the mkdir.
    if (g_mkdir_with_parents(parent.get(), 0777) != 0 || (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)) {
      return unexpected("failed to create the web view data directory " + dir + ": " + g_strerror(errno));
    }
  }
  const std::string cookies = dir + "/cookies";
  // O_EXCL makes the open fail when the file exists, leaving its content and mode untouched. A
  // failure is not reported.
  const int fd = ::open(cookies.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  return {};
}

// Made for the first window and reused for later ones, so they share cookies and cache. A failure
// is not cached: the next create_window tries again.
Result<WebKitWebContext*> web_context(AppState& state) {
  if (state.web_context) return state.web_context;
  const char* xdg = g_getenv("XDG_DATA_HOME");
  const char* home = g_getenv("HOME");
  // An unset or empty HOME falls back to GLib's home directory lookup.
  if (!home || !*home) home = g_get_home_dir();
  std::optional<std::string> dir =
      web_data_dir(xdg ? std::optional<std::string_view>(xdg) : std::nullopt,
                   home ? std::optional<std::string_view>(home) : std::nullopt, state.config->identifier);
  WebKitWebContext* context;
  if (dir) {
    if (auto prepared = prepare_data_dir(*dir); !prepared) return unexpected(prepared.error());
    auto manager = GRefPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", dir->c_str(), "base-cache-directory", dir->c_str(), nullptr));
    // Set before the context is made from this manager, so cookie storage is in place before any
    // page loads.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 (*dir + "/cookies").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                                              "use-system-appearance-for-scrollbars", FALSE, nullptr));
  } else {
    // The engine's default storage.
    context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "use-system-appearance-for-scrollbars", FALSE, nullptr));
  }
  // (use-system-appearance-for-scrollbars FALSE: scrollbars in the engine's own style,
  // not the desktop theme's.)
  webkit_web_context_register_uri_scheme(context, std::string(config::kLocalScheme).c_str(), serve_local_scheme,
                                         nullptr, nullptr);
  state.web_context = context;
  return context;
}

// Returning FALSE leaves the decision to the engine, as for new windows and responses; TRUE means
// it was settled here. The handler runs synchronously on the main thread, so the navigation waits
// for it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->navigation_handler) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return FALSE;  // no URL: the navigation goes ahead
  if (entry->navigation_handler(uri) == NavigationDecision::kAllow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Acts on the first commit only; later navigations in the same window return at once.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (event != WEBKIT_LOAD_COMMITTED || entry->committed) return;
  // Set before the held scripts run, so from here on eval() runs scripts directly instead of
  // adding to a list nobody would flush again.
  entry->committed = true;
  auto held = std::move(entry->held_scripts);
  entry->held_scripts.clear();
  for (const auto& script : held) run_script(view, script);
}

// Owned by the signal connection, whose destroy notify deletes it. It holds the state so that the
// handler can run even when no handle is left.
struct DestroyData {
  std::shared_ptr<AppState> state;
  std::string label;
};

// The label goes first, so other threads stop getting this window. The view's handlers hold a raw
// pointer to the entry, so they are disconnected before erase() frees it. Closing the last window
// quits with code 0.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  AppState& state = *d->state;
  {
    std::lock_guard lock(state.labels_mutex);
    state.live_labels.erase(d->label);
  }
  if (auto* e = find_window(state, d->label)) g_signal_handlers_disconnect_by_data(e->view, e);
  state.windows.erase(d->label);
  if (state.windows.empty()) quit_loop(state, 0);
}

}  // namespace

// --- Window ------------------------------------------------------------------------

void Window::show() const {
  // Captures the label rather than the widget, since the window may be destroyed before a queued
  // closure runs.
  post_to_main(*state_, [state = state_, label = label_] {
    if (auto* e = find_window(*state, label)) gtk_widget_show(e->window);
  });
}

void Window::set_focus() const {
  post_to_main(*state_, [state = state_, label = label_] {
    if (auto* e = find_window(*state, label)) gtk_window_present(GTK_WINDOW(e->window));
  });
}

// A script run before the first commit would land in the initial blank document and be lost with
// it, so it is held until the page is there.
void Window::eval(std::string script) const {
  post_to_main(*state_, [state = state_, label = label_, script = std::move(script)]() mutable {
    auto* e = find_window(*state, label);
    if (!e) return;
    if (e->committed) {
      run_script(e->view, script);
    } else {
      e->held_scripts.push_back(std::move(script));
    }
  });
}

// --- AppHandle ---------------------------------------------------------------------

const config::Config& AppHandle::config() const { return *state_->config; }
const std::vector<std::string>& AppHandle::argv() const { return state_->argv; }
const std::string& AppHandle::cwd() const { return state_->cwd; }
const std::optional<std::string>& AppHandle::appimage() const { return state_->appimage; }

ListenerId AppHandle::listen(std::string name, EventListener listener) const {
  std::lock_guard lock(state_->events_mutex);
  const ListenerId id = state_->next_listener++;
  state_->listeners.push_back({id, std::move(name), std::make_shared<EventListener>(std::move(listener))});
  return id;
}

// An unknown id is ignored. An emit() that has already copied its targets may still call the
// listener once after this returns.
void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(state_->events_mutex);
  std::erase_if(state_->listeners, [id](const detail::Listener& l) { return l.id == id; });
}

// Listeners with exactly this name are called on the emitting thread, in registration order. The
// lock is released first, so a listener may itself listen, unlisten or emit without deadlocking.
void AppHandle::emit(std::string_view name, std::string_view payload) const {
  std::vector<std::shared_ptr<EventListener>> targets;
  {
    std::lock_guard lock(state_->events_mutex);
    for (const auto& l : state_->listeners)
      if (l.name == name) targets.push_back(l.fn);
  }
  for (const auto& fn : targets) (*fn)(payload);
}

// The answer is a snapshot: the window may close right afterwards, and the returned Window then
// does nothing.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(state_->labels_mutex);
  if (!state_->live_labels.contains(label)) return std::nullopt;
  return Window(state_, std::string(label));
}

void AppHandle::spawn(std::function<void()> task) const {
  // Any thread may make the first call; call_once ensures that a single pool is created.
  std::call_once(state_->pool_once, [this] { state_->pool = new WorkerPool(); });
  state_->pool->spawn(std::move(task));
}

void AppHandle::run_on_main_thread(std::function<void()> fn) const { post_to_main(*state_, std::move(fn)); }

// Has no AppState to ask, so it reads the thread id recorded by the latest Builder constructor.
bool AppHandle::on_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

// Only asks the loop to end, so code after the call still runs; the exit hooks and the process
// exit follow in run().
void AppHandle::exit(int code) const {
  post_to_main(*state_, [state = state_, code] { quit_loop(*state, code); });
}

// Does not return. On the main thread it runs the hooks and relaunches directly; on another thread
// it leaves both to run(), unless the loop has already ended.
void AppHandle::request_restart() const {
  AppState& state = *state_;
  if (std::this_thread::get_id() == state.main_thread) {
    run_exit_hooks(state);
    relaunch(state);
    flush_and_exit(0);
  }
  // Set before loop_ended is read, while run() sets loop_ended before reading this flag. Whichever
  // order the threads take, at least one of them sees the other's write and the request is not
  // lost.
  state.restart_requested = true;
  if (state.loop_ended) {  // the loop is gone: nobody would act on the request
    relaunch(state);
    flush_and_exit(0);
  }
  // The code given here does not become the exit status: run() sees restart_requested and exits
  // with 0 after relaunching.
  post_to_main(state, [s = state_] { quit_loop(*s, kRestartExitCode); });
  // The main thread ends the process; this thread never resumes.
  while (true) pause();
}

void AppHandle::on_exit(std::function<void()> hook) const {
  post_to_main(*state_, [state = state_, hook = std::move(hook)]() mutable {
    state->exit_hooks.push_back(std::move(hook));
  });
}

// --- ComponentContext ----------------------------------------------------------------

void ComponentContext::add_page_script(std::string script) const {
  // Scripts are read when a window is created, so one added later reaches only windows made after
  // it.
  app.state_->page_scripts.push_back(std::move(script));
}

// Component "opener" registering "open" gives the key "plugin:opener|open". Registering the same
// command again replaces the earlier handler.
void ComponentContext::add_page_command(std::string_view command, CommandHandler handler) const {
  std::string key = "plugin:";
  key += name;
  key += '|';
  key += command;
  app.state_->commands.insert_or_assign(std::move(key), std::move(handler));
}

// --- Builder -------------------------------------------------------------------------

Builder::Builder() : handle_(std::make_shared<AppState>()) { g_main_thread = std::this_thread::get_id(); }

// Inits run in the order of these calls, so a component can rely on state stored by those added
// before it.
Builder& Builder::component(std::string name, ComponentInit init) {
  handle_.state_->components.push_back({std::move(name), std::move(init)});
  return *this;
}

// Holds a single step; a second call replaces the first.
Builder& Builder::setup(SetupStep step) {
  handle_.state_->setup = std::move(step);
  return *this;
}

// Returns null with `error` filled when a component or GTK fails. The first failing component
// stops the build, and later ones are not initialised.
std::unique_ptr<App> Builder::build(const config::Config& config, int argc, char** argv, BuildError& error) {
  AppState& state = *handle_.state_;
  state.config = &config;
  state.main_thread = std::this_thread::get_id();
  for (int i = 0; i < argc; ++i) state.argv.emplace_back(argv[i]);
  // The directory stays empty when GLib gives no absolute path.
  if (GUniquePtr<char> cwd(g_get_current_dir()); cwd && g_path_is_absolute(cwd.get())) state.cwd = cwd.get();
  if (const char* appimage = std::getenv("APPIMAGE")) state.appimage = appimage;

  // Components first, before the toolkit opens the display: a second instance that
  // forwards its command line ends in here without touching the display.
  for (const auto& component : state.components) {
    if (!component.init) continue;
    const std::optional<nlohmann::json> settings = config.plugin_settings(component.name);
    ComponentContext ctx{handle_, component.name, settings, state.argv, state.cwd};
    if (auto result = component.init(ctx); !result) {
      error = {BuildFailure::kComponent, result.error()};
      return nullptr;
    }
  }

  // GTK sees only the program name: the shell's own arguments are not toolkit options.
  int gtk_argc = 1;
  char* gtk_args[] = {argc > 0 ? argv[0] : const_cast<char*>("corvellan-core"), nullptr};
  char** gtk_argv = gtk_args;
  GError* gtk_error = nullptr;
  // Unlike gtk_init, this reports failure instead of ending the process, so the caller gets a
  // BuildError.
  if (!gtk_init_with_args(&gtk_argc, &gtk_argv, nullptr, nullptr, nullptr, &gtk_error)) {
    std::string message = "Failed to initialize gtk backend!";
    if (gtk_error) {
      message += ": ";
      message += gtk_error->message;
      g_error_free(gtk_error);
    }
    error = {BuildFailure::kToolkit, std::move(message)};
    return nullptr;
  }

  const auto& icon = config.default_window_icon;
  if (!icon.rgba.empty()) {
    // The pixbuf does not copy the pixels, so `icon.rgba` must outlive it. Rows are tightly packed
    // RGBA: an icon 32 pixels wide has a stride of 128 bytes.
    auto pixbuf = GRefPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
  }
  state.loop = g_main_loop_new(nullptr, FALSE);
  return std::unique_ptr<App>(new App(handle_.state_));
}

// --- App -----------------------------------------------------------------------------

App::~App() = default;

// Main thread only. The checks that can fail come before any widget is made, so an error leaves no
// half-built window behind.
Result<void> App::create_window(const WindowDescription& d) {
  AppState& state = *state_;
  if (state.windows.contains(d.label)) return unexpected("a window labelled " + d.label + " already exists");
  auto context = web_context(state);
  if (!context) return unexpected(context.error());

  // A head start on the content host's address while the web view is being made.
  if (GUri* uri = g_uri_parse(d.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    const char* host = g_uri_get_host(uri);
    // A literal IP address needs no DNS lookup.
    if (host && *host && !g_hostname_is_ip_address(host)) webkit_web_context_prefetch_dns(*context, host);
    g_uri_unref(uri);
  }

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-webgl", TRUE, "enable-webaudio", TRUE, "enable-page-cache", TRUE, nullptr);
  if (!d.user_agent.empty()) webkit_settings_set_user_agent(settings, d.user_agent.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Scripts run at document start in the top frame only, so embedded frames do not get them. The
  // manager keeps its own reference, hence the unref.
  auto add_script = [content](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // Component scripts are added before the window's own, so the latter can build on what they
  // define.
  for (const auto& source : state.page_scripts) add_script(source);
  if (!d.page_script.empty()) add_script(d.page_script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "settings", settings,
                                            "user-content-manager", content, nullptr));
  // The view holds its own references to the settings and the content manager.
  g_object_unref(settings);
  g_object_unref(content);
  // The input method's pre-edit text is not shown inside the page.
  if (WebKitInputMethodContext* im = webkit_web_view_get_input_method_context(view))
    webkit_input_method_context_set_enable_preedit(im, FALSE);

  auto entry = std::make_unique<WindowEntry>();
  entry->view = view;
  entry->navigation_handler = d.navigation_handler;
  // The handlers get a raw pointer to the entry. It stays valid when the unique_ptr moves into the
  // map, and both are connected before the load so that the first navigation and commit are seen.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());

  // The load goes out before the window is realised.
  webkit_web_view_load_uri(view, d.url.c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  gtk_window_set_title(GTK_WINDOW(window), d.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), d.width, d.height);
  // The minimum is set on the view, so it bounds the page area; GTK does not let the window shrink
  // below what its child requests.
  if (d.min_width > 0 || d.min_height > 0) gtk_widget_set_size_request(GTK_WIDGET(view), d.min_width, d.min_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_window_destroy), new DestroyData{state_, d.label},
      [](gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); }, GConnectFlags(0));

  // The entry is stored before the label is published, so a label seen by another thread already
  // has a window behind it.
  state.windows.emplace(d.label, std::move(entry));
  {
    std::lock_guard lock(state.labels_mutex);
    state.live_labels.insert(d.label);
  }
  gtk_widget_show_all(window);
  return {};
}

void App::run() {
  AppState& state = *state_;
  auto* self = this;
  // The setup step runs inside the loop. Its high priority puts it ahead of closures that
  // post_to_main queued earlier at default priority.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        App& app = *static_cast<App*>(data);
        if (app.state_->setup) {
          if (auto result = app.state_->setup(app); !result) {
            log_line("Failed to setup app: " + result.error());
            // A failed setup ends the process at once with status 1, without running the exit
            // hooks.
            flush_and_exit(1);
          }
        }
        return G_SOURCE_REMOVE;
      },
      self, nullptr);
  // A quit requested before this point skips the loop, and with it the setup step, which runs only
  // from the loop.
  if (!state.quit_requested) g_main_loop_run(state.loop);
  state.loop_ended = true;
  // The hooks finish before a replacement process starts, so whatever they release is free for it.
  run_exit_hooks(state);
  if (state.restart_requested) {
    relaunch(state);
    flush_and_exit(0);
  }
  flush_and_exit(state.exit_code);
}

}  // namespace corvellan::shell
