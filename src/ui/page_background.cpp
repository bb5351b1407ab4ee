// SPDX-License-Identifier: MIT
#include "ui/page_background.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "common/guard.h"
#include "common/log.h"
#include "glib/ptr.h"
#include "ui/page_colour.h"
#include "ui/webkit_ptr.h"

namespace corvellan::ui {
namespace {

// The page reports its colour on a scheme of its own rather than as a script's result:
// a result reaches this process as a JavaScript value, and the first one makes the engine
// start a JavaScript machine here that stays for good (several MiB). The reader runs in
// every top-level document of a desk window, in a world of its own, which page scripts
// cannot reach or change (getComputedStyle, fetch) and which the page's content security
// policy does not restrict. A report counts only with this run's nonce, and only once
// per document the shell expects one of.
constexpr const char* kReportScheme = "corvellan-colour";
constexpr const char* kScriptWorld = "corvellan-page-colour";
constexpr const char* kPendingKey = "corvellan-page-colour-dir";
constexpr std::size_t kMaxReportBytes = 256;

// The canvas colour as CSS has it once the page has loaded: the root element's
// background, else the body's (propagated to the canvas), else nothing ("" here), which
// shows the view's own.
std::string reader_script(const std::string& nonce) {
  return R"JS((() => {
  const report = () => {
    const colour = (e) => (e ? getComputedStyle(e).backgroundColor : "");
    const transparent = (c) => !c || c === "transparent" || c === "rgba(0, 0, 0, 0)";
    const root = colour(document.documentElement);
    const canvas = transparent(root) ? colour(document.body) : root;
    const c = transparent(canvas) ? "" : canvas;
    fetch(")JS" + std::string(kReportScheme) + "://localhost/" + nonce + R"JS(?c=" + encodeURIComponent(c)).catch(() => {});
  };
  if (document.readyState === "complete") report();
  else addEventListener("load", report, { once: true });
})();)JS";
}

const std::string& nonce() {
  static const std::string* made = [] {
    GUniquePtr<char> uuid(g_uuid_string_random());
    return new std::string(uuid.get());
  }();
  return *made;
}

constexpr Rgb kEngineDefault{255, 255, 255};
constexpr const char* kProviderKey = "corvellan-page-colour-provider";

GdkRGBA gdk_colour(Rgb colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
}

void paint(GtkWidget* window, WebKitWebView* view, Rgb colour) {
  const GdkRGBA rgba = gdk_colour(colour);
  webkit_web_view_set_background_color(view, &rgba);
  if (!window) return;
  // One provider per window, added once and reloaded with each colour: the window's style
  // context keeps every provider added to it until the window goes.
  auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(window), kProviderKey));
  if (!provider) {
    provider = gtk_css_provider_new();
    g_object_set_data_full(G_OBJECT(window), kProviderKey, provider, g_object_unref);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string text = page_colour_text(colour);
  const std::string css = "window { background-color: " + text.substr(0, 7) + "; background-image: none; }";
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
}

// The colour a report names: "" is the engine's white, a translucent one is nothing.
std::optional<Rgb> reported_colour(const char* query) {
  if (!query || std::strncmp(query, "c=", 2) != 0 || std::strlen(query) > kMaxReportBytes) return std::nullopt;
  GUniquePtr<char> text(g_uri_unescape_string(query + 2, nullptr));
  if (!text) return std::nullopt;
  return *text.get() ? computed_css_colour(text.get()) : std::optional<Rgb>(kEngineDefault);
}

void take_report(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (!view) return;
  GUniquePtr<GUri> uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr));
  if (!uri || g_strcmp0(g_uri_get_host(uri.get()), "localhost") != 0 ||
      g_uri_get_path(uri.get()) != "/" + nonce()) {
    return;
  }
  // Only the answer to a reading the shell asked for, and only once.
  auto* pending = static_cast<char*>(g_object_steal_data(G_OBJECT(view), kPendingKey));
  if (!pending) return;
  GUniquePtr<char> dir(pending);
  const std::optional<Rgb> colour = reported_colour(g_uri_get_query(uri.get()));
  if (!colour) return;  // translucent: what shows through it is not the page's
  // Behind the page from now on too, so that a reload or a page of the same look
  // shows no other colour while it comes.
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  paint(gtk_widget_is_toplevel(window) ? window : nullptr, view, *colour);
  if (load_page_colour(dir.get()) == colour) return;
  if (auto failed = store_page_colour(dir.get(), *colour)) log_line(*failed);
}

void on_report(WebKitURISchemeRequest* request, gpointer) {
  guarded("reading the page background failed", [&] { take_report(request); });
  // Nothing to answer: the page's fetch fails quietly.
  GUniquePtr<GError> error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no content"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

void paint_remembered_background(const std::string& dir, GtkWidget* window, WebKitWebView* view) {
  if (auto colour = load_page_colour(dir)) paint(window, view, *colour);
}

void register_page_colour_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kReportScheme, on_report, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kReportScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kReportScheme);
}

void add_page_colour_reader(WebKitUserContentManager* content) {
  const std::string source = reader_script(nonce());
  GUniquePtr<WebKitUserScript> script(webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kScriptWorld,
      nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

void expect_page_background(const std::string& dir, WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), kPendingKey, g_strdup(dir.c_str()), g_free);
}

void forget_page_background(WebKitWebView* view) { g_object_set_data(G_OBJECT(view), kPendingKey, nullptr); }

}  // namespace corvellan::ui
