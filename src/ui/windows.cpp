// SPDX-License-Identifier: MIT
// Windows and their web views (in libcorvellan-ui.so): creation from a description, the
// navigation handler, scripts held while a load would drop them, recovery of the page and
// the page shown when the desk cannot be reached.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

#include "common/guard.h"
#include "common/log.h"
#include "glib/ptr.h"
#include "ui/shell_names.h"
#include "ui/bridge_transport.h"
#include "ui/offline_page.h"
#include "ui/page_background.h"
#include "ui/page_colour.h"
#include "ui/recovery.h"
#include "ui/restart_watch.h"
#include "shell/ui.h"
#include "ui/web_context.h"
#include "ui/webkit_ptr.h"
#include "ui/windows.h"
#include "url/url.h"

namespace corvellan::ui {


namespace {
struct KeepAlive;

// Where the window's top-level document stands for a script given to it. A script runs in
// the document the window shows; a location change it makes there is dropped when a load
// under way commits, or with the document when the page is replaced by an error page or
// its process ends. So scripts wait while a load is under way, and run once a document
// has committed (or the load ended without one).
enum class DocumentState {
  kLoading,    // a load has started and not committed (the first load, too)
  kErrorPage,  // a load failed; the page that stands in for it is on its way
  kGone,       // the web content process ended; a reload brings a document back
  kShown,      // a committed document and no load under way
};

// Main-thread record of one window.
struct WindowEntry {
  WindowEntry() = default;
  WindowEntry(const WindowEntry&) = delete;
  WindowEntry& operator=(const WindowEntry&) = delete;
  ~WindowEntry();

  GtkWidget* window = nullptr;    // owned by GTK (toplevel)
  WebKitWebView* view = nullptr;  // child of window
  NavigationHandler navigation_handler;
  DocumentState document = DocumentState::kLoading;
  std::string committed_uri;  // the URI of the latest committed load
  std::vector<std::string> held_scripts;  // given while the document was not kShown
  // The shell's own page for an unreachable desk: on its way, and shown.
  bool offline_page_coming = false;
  bool offline_page_shown = false;
  // The desk-origin load under way, until it commits or fails: the engine answers a
  // port it does not connect to by committing an empty page in its place, with no failure.
  std::string desk_load;
  // An allowed navigation that may be the top-level page's (the policy decision does not
  // tell a frame's apart): the URI, until the page's load starts or the frame's does.
  std::string navigation_decided;
  bool page_load_started = false;  // the top-level page's load, until it commits or ends
  std::unique_ptr<KeepAlive> keep_alive;  // when the description names an origin
  // Where the background colour of the origin's pages is remembered (desk windows with
  // a data directory); the origin; whether the load under way failed (its error page
  // is not the origin's look).
  std::string colour_dir;
  std::string colour_origin;
  bool load_failed = false;
  // The description's after_first_load until it has run, and its fallback timer.
  std::function<void()> after_first_load;
  GUniquePtr<GSource> first_load_patience;
};

// Runs the entry's after_first_load, once.
void first_load_done(WindowEntry& entry) {
  if (entry.first_load_patience) g_source_destroy(entry.first_load_patience.get());
  entry.first_load_patience.reset();
  auto after = std::move(entry.after_first_load);
  entry.after_first_load = nullptr;
  if (after) guarded("work after the first load failed", after);
}

// The windows by label; main thread only.
std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>>& windows() {
  static auto* map = new std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>>();
  return *map;
}

WindowEntry* find_window(std::string_view label) {
  auto it = windows().find(label);
  return it == windows().end() ? nullptr : it->second.get();
}

// The window's recovery in action: the pending reload or retry, and the network monitor
// that cuts a retry's wait short.
struct KeepAlive {
  KeepAlive(std::string pages_origin, std::string_view initial_uri, WebKitWebView* web_view)
      : recovery(pages_origin, initial_uri), origin(std::move(pages_origin)), view(web_view) {}
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  ~KeepAlive() {
    cancel();
    if (network_handler != 0) g_signal_handler_disconnect(monitor, network_handler);
  }

  void cancel() {
    if (timer) g_source_destroy(timer.get());
    timer.reset();
  }
  // Loads `uri` (the current page again when empty) after `delay`, in place of any
  // reload still waiting. Never at once: the engine may be in the middle of a signal.
  void schedule(std::string uri, Recovery::Delay delay) {
    cancel();
    pending = std::move(uri);
    timer.reset(g_timeout_source_new(static_cast<guint>(delay.count())));
    g_source_set_callback(
        timer.get(),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<KeepAlive*>(data);
          guarded("reload failed", [&] {
            self->timer.reset();
            if (self->pending.empty()) {
              webkit_web_view_reload(self->view);
            } else {
              webkit_web_view_load_uri(self->view, self->pending.c_str());
            }
          });
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer.get(), nullptr);
  }

  Recovery recovery;
  std::string origin;  // of the pages kept alive
  WebKitWebView* view;
  std::string pending;
  GUniquePtr<GSource> timer;
  GNetworkMonitor* monitor = nullptr;  // the process-wide default monitor
  gulong network_handler = 0;
};

WindowEntry::~WindowEntry() {
  if (first_load_patience) g_source_destroy(first_load_patience.get());
}

std::string seconds_text(Recovery::Delay delay) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s";
}

// Failures of the network itself, as opposed to answers of a server (an HTTP error
// status is a page) or problems of the connection's security.
bool is_network_failure(const GError* error) {
  if (error->domain == G_RESOLVER_ERROR) return true;
  if (error->domain != G_IO_ERROR) return false;
  switch (error->code) {
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_HOST_NOT_FOUND:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
    case G_IO_ERROR_TIMED_OUT:
    case G_IO_ERROR_CONNECTION_CLOSED:
    case G_IO_ERROR_NOT_CONNECTED:
      return true;
    default:
      return false;
  }
}

Recovery::Failure failure_kind(WebKitLoadEvent event, const GError* error) {
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    return Recovery::Failure::kCancelled;
  }
  // A failure after the document committed leaves that document: nothing to retry.
  if (event == WEBKIT_LOAD_STARTED && is_network_failure(error)) return Recovery::Failure::kNetwork;
  return Recovery::Failure::kOther;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated";
  }
  return "ended";
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* keep = static_cast<KeepAlive*>(data);
  guarded("recovery failed", [&] {
    const Recovery::Reload reload = keep->recovery.web_process_ended(Recovery::Clock::now());
    std::string line = std::string("web content process ended (") + termination_text(reason) + "); reloading " +
                       (reload.uri.empty() ? std::string("the page") : reload.uri);
    if (reload.delay.count() > 0) line += " in " + seconds_text(reload.delay);
    log_line(line);
    keep->schedule(reload.uri, reload.delay);
  });
}

// Why a page could not be reached, for the page that says so; nothing for a failure that
// is not about reaching the server (the engine's error page then stays).
std::optional<Unreachable> unreachable_cause(const GError* error, GNetworkMonitor* monitor) {
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT)) {
    return Unreachable::kBlockedPort;
  }
  if (error->domain == G_TLS_ERROR) return Unreachable::kInsecure;
  const bool network_failure = is_network_failure(error) || error->domain == G_IO_ERROR ||
                               g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT) ||
                               g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED);
  if (!network_failure) return std::nullopt;
  if (monitor && !g_network_monitor_get_network_available(monitor)) return Unreachable::kOffline;
  if (error->domain == G_RESOLVER_ERROR) return Unreachable::kNameNotFound;
  if (error->domain != G_IO_ERROR) return Unreachable::kOther;
  switch (error->code) {
    case G_IO_ERROR_CONNECTION_REFUSED:
      return Unreachable::kRefused;
    case G_IO_ERROR_HOST_NOT_FOUND:
      return Unreachable::kNameNotFound;
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return Unreachable::kNoRoute;
    case G_IO_ERROR_TIMED_OUT:
      return Unreachable::kTimedOut;
    case G_IO_ERROR_CONNECTION_CLOSED:
    case G_IO_ERROR_NOT_CONNECTED:
      return Unreachable::kClosed;
    default:
      return Unreachable::kOther;
  }
}

void show_offline_page(WindowEntry& entry, WebKitWebView* view, OfflinePage page);

// A failed load of a desk window: the retry, and the shell's page in place of the
// engine's when the desk page could not be reached. True when that page is on its way.
bool keep_alive_load_failed(WindowEntry& entry, WebKitWebView* view, WebKitLoadEvent event, const char* uri,
                            const GError* error) {
  KeepAlive& keep = *entry.keep_alive;
  const std::string failed = uri ? uri : "";
  const std::string message = error->message ? error->message : "network error";
  const auto retry = keep.recovery.load_failed(failed, failure_kind(event, error));
  if (retry) {
    log_line("loading " + retry->uri + " failed (" + message + "); retrying in " + seconds_text(retry->delay));
    keep.schedule(retry->uri, retry->delay);
  }
  if (event != WEBKIT_LOAD_STARTED || url::origin_text(failed) != keep.origin) return false;
  const auto cause = unreachable_cause(error, keep.monitor);
  if (!cause) return false;
  if (!retry) log_line("loading " + failed + " failed (" + message + "); not retried");
  OfflinePage page;
  page.url = failed;
  page.cause = *cause;
  page.detail = message;
  if (retry) page.next_try = std::chrono::duration_cast<std::chrono::seconds>(retry->delay);
  show_offline_page(entry, view, page);
  return true;
}

// Shows the shell's page for `page.url` in place of the desk page.
void show_offline_page(WindowEntry& entry, WebKitWebView* view, OfflinePage page) {
  if (!entry.colour_dir.empty()) page.background = load_page_colour(entry.colour_dir);
  const std::string html = offline_page_html(page);
  // The failed URI stays the window's location, so a retry or a reload loads the desk
  // page itself. The page runs on the desk's URL, but it is not the desk: no page command
  // passes from it (window_shows_offline_page).
  entry.offline_page_coming = true;
  entry.document = DocumentState::kErrorPage;
  webkit_web_view_load_alternate_html(view, html.c_str(), page.url.c_str(), page.url.c_str());
}

// A desk page the engine would not load: it commits an empty page instead, and reports
// nothing. True when the shell's page is on its way in its place.
bool refused_desk_load(WindowEntry& entry, WebKitWebView* view, WebKitLoadEvent event) {
  if (!entry.keep_alive) return false;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string_view current = uri ? uri : "";
  if (event == WEBKIT_LOAD_STARTED) {
    entry.desk_load = url::origin_text(current) == entry.keep_alive->origin ? std::string(current) : std::string();
    return false;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return false;
  const std::string started = std::exchange(entry.desk_load, std::string());
  if (started.empty() || current != "about:blank" || entry.load_failed) return false;
  OfflinePage page;
  page.url = started;
  const auto parsed = url::parse(started);
  const std::string_view port = parsed ? parsed->port() : std::string_view();
  page.cause = !port.empty() && is_bad_port(std::stoi(std::string(port))) ? Unreachable::kBlockedPort
                                                                            : Unreachable::kOther;
  page.detail = "the web engine refused to load it";
  log_line("loading " + started + " failed (" +
           (page.cause == Unreachable::kBlockedPort ? "the web engine does not connect to port " + std::string(port)
                                                    : page.detail) +
           "); not retried");
  show_offline_page(entry, view, page);
  return true;
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  auto* keep = static_cast<KeepAlive*>(data);
  if (!available) return;
  guarded("recovery failed", [&] {
    if (auto uri = keep->recovery.network_available()) keep->schedule(*uri, Recovery::Delay{0});
  });
}

// Starts the window's recovery: the signals it listens to live as long as the entry.
std::unique_ptr<KeepAlive> keep_alive(WebKitWebView* view, const WindowDescription& d) {
  auto keep = std::make_unique<KeepAlive>(d.keep_alive_origin, d.url, view);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), keep.get());
  keep->monitor = g_network_monitor_get_default();
  keep->network_handler = g_signal_connect(keep->monitor, "network-changed", G_CALLBACK(on_network_changed),
                                           keep.get());
  return keep;
}

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// A navigation of the top-level page to another document is under way from its policy
// decision on: the engine may send the request before it reports the load's start.
void navigation_allowed(WindowEntry& entry, WebKitWebView* view, std::string_view uri) {
  const char* current = webkit_web_view_get_uri(view);
  const std::string_view shown = current ? current : "";
  // A move within the document (a fragment) starts no load.
  if (uri.substr(0, uri.find('#')) == shown.substr(0, shown.find('#')) && uri.find('#') != std::string_view::npos)
    return;
  entry.document = DocumentState::kLoading;
  entry.navigation_decided = std::string(uri);
}

void run_held_scripts(WindowEntry& entry, WebKitWebView* view) {
  auto held = std::move(entry.held_scripts);
  entry.held_scripts.clear();
  for (const auto& script : held) run_script(view, script);
}

// The navigation decided was a frame's: its resource is not the page's main resource.
// Unless the page itself is loading, its scripts need not wait.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (entry->navigation_decided.empty() || resource == webkit_web_view_get_main_resource(view)) return;
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || entry->navigation_decided != uri) return;
  entry->navigation_decided.clear();
  if (entry->page_load_started || entry->document != DocumentState::kLoading) return;
  entry->document = DocumentState::kShown;
  guarded("load tracking failed", [&] { run_held_scripts(*entry, view); });
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->navigation_handler) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return FALSE;  // no URL: the navigation goes ahead
  // A handler that fails refuses the navigation.
  const NavigationDecision answer = guarded("navigation handler failed", NavigationDecision::kCancel,
                                            [&] { return entry->navigation_handler(uri); });
  if (answer == NavigationDecision::kAllow) {
    navigation_allowed(*entry, view, uri);
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The window's location: the URI of the document its latest load committed to. The
// shell's page for an unreachable desk shows the desk's URI but is no desk document: it
// counts as about:blank.
void track_committed_uri(WindowEntry& entry, WebKitWebView* view, WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  entry.offline_page_shown = std::exchange(entry.offline_page_coming, false);
  const char* uri = webkit_web_view_get_uri(view);
  entry.committed_uri = entry.offline_page_shown ? "about:blank" : uri ? uri : "";
}

// What the recovery policy needs to know of the loads: which started and which committed.
void tell_recovery(WindowEntry& entry, WebKitWebView* view, WebKitLoadEvent event) {
  if (!entry.keep_alive || (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED)) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) entry.keep_alive->recovery.load_started(uri ? uri : "");
  if (event == WEBKIT_LOAD_COMMITTED) entry.keep_alive->recovery.committed(uri ? uri : "");
}

// A committed desk-origin page reports its colour; any other page does not.
void expect_colour(const WindowEntry& entry, WebKitWebView* view, WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_COMMITTED || entry.load_failed || entry.offline_page_shown || entry.colour_dir.empty())
    return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && url::origin_text(uri) == entry.colour_origin) {
    expect_page_background(entry.colour_dir, view);
  } else {
    forget_page_background(view);
  }
}

// Scripts wait from the start of a load until its document has committed; a load that
// ends without a document (stopped, or turned into a download) leaves the one there was.
// A failed load's error page and a reload after the process ended commit in their turn.
void track_document(WindowEntry& entry, WebKitWebView* view, WebKitLoadEvent event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      entry.document = DocumentState::kLoading;
      entry.navigation_decided.clear();
      entry.page_load_started = true;
      return;
    case WEBKIT_LOAD_REDIRECTED:
      return;
    case WEBKIT_LOAD_COMMITTED:
      entry.document = DocumentState::kShown;
      entry.page_load_started = false;
      break;
    case WEBKIT_LOAD_FINISHED:
      // The end of an earlier load can come after the next one started.
      if (entry.document != DocumentState::kLoading || webkit_web_view_is_loading(view)) return;
      entry.document = DocumentState::kShown;
      entry.page_load_started = false;
      break;
  }
  run_held_scripts(entry, view);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  guarded("load tracking failed", [&] {
    track_committed_uri(*entry, view, event);
    tell_recovery(*entry, view, event);
    if (event == WEBKIT_LOAD_STARTED) entry->load_failed = false;
    if (event == WEBKIT_LOAD_FINISHED) first_load_done(*entry);
    if (event == WEBKIT_LOAD_FINISHED) note_first_load_finished();  // a restart after an update: ui/restart_watch.h
    expect_colour(*entry, view, event);
    if (refused_desk_load(*entry, view, event)) return;
    track_document(*entry, view, event);
  });
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->load_failed = true;
  entry->desk_load.clear();
  forget_page_background(view);
  // A load that failed before its document committed gets an error page, unless it was
  // cancelled: scripts wait for that page.
  if (event == WEBKIT_LOAD_STARTED && failure_kind(event, error) != Recovery::Failure::kCancelled)
    entry->document = DocumentState::kErrorPage;
  if (!entry->keep_alive) return FALSE;
  // TRUE: the shell's page stands in for the engine's.
  return guarded("recovery failed", FALSE,
                 [&]() -> gboolean { return keep_alive_load_failed(*entry, view, event, uri, error) ? TRUE : FALSE; });
}

// The page's document ends with its process: scripts wait for the reload. One given then
// is a reason not to wait for the reload's back-off.
void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<WindowEntry*>(data)->document = DocumentState::kGone;
}

struct DestroyData {
  AppState* state;  // lives as long as the process
  std::string label;
};

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  guarded("window clean-up failed", [&] {
    if (auto* e = find_window(d->label)) {
      g_signal_handlers_disconnect_by_data(e->view, e);
      if (e->keep_alive) g_signal_handlers_disconnect_by_data(e->view, e->keep_alive.get());
    }
    windows().erase(d->label);
  });
  // Closing the last window ends the loop, whatever else failed.
  guarded("window clean-up failed", [&] { shell::detail::window_closed(*d->state, d->label); });
}

// A head start on the content host's address while the web view is being made.
void prefetch_dns(WebKitWebContext* context, const std::string& url) {
  GUniquePtr<GUri> uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return;
  const char* host = g_uri_get_host(uri.get());
  if (host && *host && !g_hostname_is_ip_address(host)) webkit_web_context_prefetch_dns(context, host);
}

}  // namespace

WebKitWebView* window_view(std::string_view label) {
  auto* e = find_window(label);
  return e ? e->view : nullptr;
}

std::string window_committed_uri(std::string_view label) {
  auto* e = find_window(label);
  return e ? e->committed_uri : std::string();
}

bool window_shows_offline_page(std::string_view label) {
  auto* e = find_window(label);
  return e && e->offline_page_shown;
}

std::string window_label_of(WebKitWebView* view) {
  for (const auto& [label, entry] : windows())
    if (entry->view == view) return label;
  return {};
}

void show_window(std::string_view label) {
  if (auto* e = find_window(label)) gtk_widget_show(e->window);
}

void focus_window(std::string_view label, std::string_view activation_token) {
  if (auto* e = find_window(label)) present_window(GTK_WINDOW(e->window), activation_token);
}

void eval_in_window(std::string_view label, std::string script) {
  auto* e = find_window(label);
  if (!e) return;
  if (e->document == DocumentState::kShown) {
    run_script(e->view, script);
    return;
  }
  e->held_scripts.push_back(std::move(script));
  // The page is gone with its process and waits for a reload: bring it back now.
  if (e->document == DocumentState::kGone && e->keep_alive && e->keep_alive->timer) {
    e->keep_alive->schedule(std::move(e->keep_alive->pending), Recovery::Delay{0});
  }
}

// --- creation ----------------------------------------------------------------------

Result<void> create_window(AppState& state, const WindowDescription& d) {
  if (windows().contains(d.label)) return unexpected("a window labelled " + d.label + " already exists");
  auto context = web_context(state);
  if (!context) return unexpected(context.error());
  prefetch_dns(*context, d.url);

  auto settings = GRefPtr<WebKitSettings>::adopt(webkit_settings_new_with_settings(
      "enable-webgl", TRUE, "enable-webaudio", TRUE, "enable-page-cache", TRUE, nullptr));
  if (!d.user_agent.empty()) webkit_settings_set_user_agent(settings.get(), d.user_agent.c_str());

  auto content = GRefPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  auto add_script = [&content](const std::string& source) {
    GUniquePtr<WebKitUserScript> script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                               nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  };
  for (const auto& source : bridge_page_scripts(state, d.label)) add_script(source);
  if (!d.page_script.empty()) add_script(d.page_script);
  // A desk window shows its page's colour from the first frame, not the engine's white.
  const auto& colour_dir = web_context_data_dir();
  const bool remembers_colour = colour_dir && !d.keep_alive_origin.empty();
  if (remembers_colour) add_page_colour_reader(content.get());
  connect_bridge_messages(state, content.get(), d.label);

  // The view is floating until the window takes it.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "settings",
                                            settings.get(), "user-content-manager", content.get(), nullptr));
  // The input method's pre-edit text is not shown inside the page.
  if (WebKitInputMethodContext* im = webkit_web_view_get_input_method_context(view))
    webkit_input_method_context_set_enable_preedit(im, FALSE);

  auto entry = std::make_unique<WindowEntry>();
  entry->view = view;
  entry->navigation_handler = d.navigation_handler;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), entry.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), entry.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_ended), entry.get());
  if (!d.keep_alive_origin.empty()) entry->keep_alive = keep_alive(view, d);

  // The load goes out before the window is realised.
  webkit_web_view_load_uri(view, d.url.c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  gtk_window_set_title(GTK_WINDOW(window), d.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), d.width, d.height);
  if (d.min_width > 0 || d.min_height > 0) gtk_widget_set_size_request(GTK_WIDGET(view), d.min_width, d.min_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (remembers_colour) {
    entry->colour_dir = *colour_dir;
    entry->colour_origin = d.keep_alive_origin;
    paint_remembered_background(*colour_dir, window, view);
  }
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_window_destroy), new DestroyData{&state, d.label},
      [](gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); }, GConnectFlags(0));

  if (d.after_first_load) {
    entry->after_first_load = d.after_first_load;
    entry->first_load_patience.reset(g_timeout_source_new(WindowDescription::kFirstLoadPatienceMs));
    g_source_set_callback(
        entry->first_load_patience.get(),
        [](gpointer data) -> gboolean {
          auto* e = static_cast<WindowEntry*>(data);
          e->first_load_patience.reset();  // this source ends by returning
          first_load_done(*e);
          return G_SOURCE_REMOVE;
        },
        entry.get(), nullptr);
    g_source_attach(entry->first_load_patience.get(), nullptr);
  }

  windows().emplace(d.label, std::move(entry));
  gtk_widget_show_all(window);
  return {};
}

}  // namespace corvellan::ui
