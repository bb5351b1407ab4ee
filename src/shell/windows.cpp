// SPDX-License-Identifier: MIT
// Windows and their web views: creation from a description, the navigation handler,
// scripts held until the first commit, and window operations from any thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/guard.h"
#include "glib/ptr.h"
#include "shell/app_state.h"
#include "shell/bridge_transport.h"
#include "shell/web_context.h"

namespace corvellan {
// Builds GTK windows around WebKit views and operates on them by label. create_window prepares the
// scripts, connects the signal handlers, starts the load and then enters the window in two tables:
// windows, used without a lock, and live_labels, guarded by labels_mutex for get_window. show,
// set_focus and eval post to the main thread and look the label up there, so a window closed
// meanwhile is skipped. Destroying the last window ends the loop.
CORVELLAN_G_DELETER(WebKitUserScript, webkit_user_script_unref);
}  // namespace corvellan

namespace corvellan::shell {

using detail::AppState;
using detail::WindowEntry;

namespace {

// No callback is given, so the script's result and its errors are dropped.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// FALSE leaves the decision to WebKit's default; TRUE says it was settled here, by use or ignore.
// New-window and response decisions are not put to the handler.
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
  // A handler that fails refuses the navigation.
  const NavigationDecision answer = guarded("navigation handler failed", NavigationDecision::kCancel,
                                            [&] { return entry->navigation_handler(uri); });
  if (answer == NavigationDecision::kAllow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (event != WEBKIT_LOAD_COMMITTED || entry->committed) return;
  // Set before the held scripts run, so a later eval runs directly instead of joining a list that
  // is flushed only once. Later page loads return above and replay nothing.
  entry->committed = true;
  guarded("held scripts failed", [&] {
    auto held = std::move(entry->held_scripts);
    entry->held_scripts.clear();
    for (const auto& script : held) run_script(view, script);
  });
}

// Shares ownership of the state, so it outlives the window's "destroy" connection, which deletes
// this.
struct DestroyData {
  std::shared_ptr<AppState> state;
  std::string label;
};

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  AppState& state = *d->state;
  guarded("window clean-up failed", [&] {
    {
      // The label goes first, so get_window stops offering the window; the lock is dropped before
      // the rest of the clean-up.
      std::lock_guard lock(state.labels_mutex);
      state.live_labels.erase(d->label);
    }
    // The view's handlers hold a raw pointer to the entry that the erase below frees; left
    // connected, a late load signal would use freed memory.
    if (auto* e = detail::find_window(state, d->label)) g_signal_handlers_disconnect_by_data(e->view, e);
    state.windows.erase(d->label);
  });
  // Closing the last window ends the loop, whatever else failed.
  if (state.windows.empty()) detail::quit_loop(state, 0);
}

// A head start on the content host's address while the web view is being made.
void prefetch_dns(WebKitWebContext* context, const std::string& url) {
  GUniquePtr<GUri> uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return;
  const char* host = g_uri_get_host(uri.get());
  if (host && *host && !g_hostname_is_ip_address(host)) webkit_web_context_prefetch_dns(context, host);
}

}  // namespace

// The pointer is borrowed and lasts until the window's destroy handler erases the entry. The table
// has no lock here, so callers look it up from the main thread.
WindowEntry* detail::find_window(AppState& state, std::string_view label) {
  auto it = state.windows.find(label);
  return it == state.windows.end() ? nullptr : it->second.get();
}

// --- Window ------------------------------------------------------------------------

void Window::show() const {
  // State and label are captured by value, since this Window may be gone by the time the task
  // runs.
  detail::post_to_main(*state_, [state = state_, label = label_] {
    if (auto* e = detail::find_window(*state, label)) gtk_widget_show(e->window);
  });
}

void Window::set_focus() const {
  detail::post_to_main(*state_, [state = state_, label = label_] {
    if (auto* e = detail::find_window(*state, label)) gtk_window_present(GTK_WINDOW(e->window));
  });
}

void Window::eval(std::string script) const {
  detail::post_to_main(*state_, [state = state_, label = label_, script = std::move(script)]() mutable {
    auto* e = detail::find_window(*state, label);
    if (!e) return;
    // Before the first commit the page's own document is not there yet, so a script run now would
    // miss it. Held scripts run later in the order they came.
    if (e->committed) {
      run_script(e->view, script);
    } else {
      e->held_scripts.push_back(std::move(script));
    }
  });
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(state_->labels_mutex);
  // The window may close right after this check; the returned Window then does nothing, as its
  // operations find no entry.
  if (!state_->live_labels.contains(label)) return std::nullopt;
  return Window(state_, std::string(label));
}

// --- creation ----------------------------------------------------------------------

Result<void> App::create_window(const WindowDescription& d) {
  AppState& state = *state_;
  // Checked before anything is built: emplace below would not replace an existing entry, and the
  // new one would be freed while its signal handlers still pointed to it.
  if (state.windows.contains(d.label)) return unexpected("a window labelled " + d.label + " already exists");
  auto context = detail::web_context(state);
  if (!context) return unexpected(context.error());
  prefetch_dns(*context, d.url);

  // The settings and the content manager are owned here only until return; the view takes
  // references of its own.
  auto settings = GRefPtr<WebKitSettings>::adopt(webkit_settings_new_with_settings(
      "enable-webgl", TRUE, "enable-webaudio", TRUE, "enable-page-cache", TRUE, nullptr));
  if (!d.user_agent.empty()) webkit_settings_set_user_agent(settings.get(), d.user_agent.c_str());

  auto content = GRefPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  auto add_script = [&content](const std::string& source) {
    GUniquePtr<WebKitUserScript> script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                               nullptr));
    // The manager keeps its own reference, so the script pointer can release its one at the end of
    // the lambda.
    webkit_user_content_manager_add_script(content.get(), script.get());
  };
  // Scripts are injected in the order added, so the bridge's run before the window's page script.
  // All are in place before the load starts.
  for (const auto& source : detail::bridge_page_scripts(state, d.label)) add_script(source);
  if (!d.page_script.empty()) add_script(d.page_script);
  detail::connect_bridge_messages(state, content.get(), d.label);

  // The view is floating until the window takes it.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "settings",
                                            settings.get(), "user-content-manager", content.get(), nullptr));
  // The input method's pre-edit text is not shown inside the page.
  if (WebKitInputMethodContext* im = webkit_web_view_get_input_method_context(view))
    webkit_input_method_context_set_enable_preedit(im, FALSE);

  // On the heap, so the address given to the signal handlers stays valid when the pointer moves
  // into the table.
  auto entry = std::make_unique<WindowEntry>();
  entry->view = view;
  entry->navigation_handler = d.navigation_handler;
  // Connected before the load starts, so the first navigation also goes through the navigation
  // handler and its commit is not missed.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());

  // The load goes out before the window is realised.
  webkit_web_view_load_uri(view, d.url.c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  gtk_window_set_title(GTK_WINDOW(window), d.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), d.width, d.height);
  // Set on the view rather than the window, so the minimum applies to the page area.
  if (d.min_width > 0 || d.min_height > 0) gtk_widget_set_size_request(GTK_WIDGET(view), d.min_width, d.min_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_window_destroy), new DestroyData{state_, d.label},
      [](gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); }, GConnectFlags(0));

  // Entered before the label is published below, so a label that get_window offers already has an
  // entry.
  state.windows.emplace(d.label, std::move(entry));
  {
    std::lock_guard lock(state.labels_mutex);
    state.live_labels.insert(d.label);
  }
  gtk_widget_show_all(window);
  return {};
}

}  // namespace corvellan::shell
