// SPDX-License-Identifier: MIT
#include "ui/page_background.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "common/guard.h"
#include "common/log.h"
#include "glib/ptr.h"
#include "ui/page_colour.h"

namespace corvellan::shell {
namespace {

// The canvas colour as CSS has it: the root element's background, else the body's
// (propagated to the canvas), else nothing ("" here), which shows the view's own.
// Run in a world of its own, so page scripts that replace getComputedStyle do not
// answer for it.
constexpr const char* kReadBackground = R"JS((() => {
  const colour = (e) => (e ? getComputedStyle(e).backgroundColor : "");
  const transparent = (c) => !c || c === "transparent" || c === "rgba(0, 0, 0, 0)";
  const root = colour(document.documentElement);
  if (!transparent(root)) return root;
  const body = colour(document.body);
  return transparent(body) ? "" : body;
})())JS";
constexpr const char* kScriptWorld = "corvellan-page-colour";

constexpr Rgb kEngineDefault{255, 255, 255};

GdkRGBA gdk_colour(Rgb colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
}

void paint(GtkWidget* window, WebKitWebView* view, Rgb colour) {
  const GdkRGBA rgba = gdk_colour(colour);
  webkit_web_view_set_background_color(view, &rgba);
  if (!window) return;
  auto provider = GRefPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  const std::string text = page_colour_text(colour);
  const std::string css = "window { background-color: " + text.substr(0, 7) + "; background-image: none; }";
  if (gtk_css_provider_load_from_data(provider.get(), css.c_str(), static_cast<gssize>(css.size()), nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

struct Reading {
  std::string dir;
};

void on_background_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
  guarded("reading the page background failed", [&] {
    auto* view = WEBKIT_WEB_VIEW(source);
    GUniquePtr<GError> error;
    auto value = GRefPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(view, result, out(error)));
    if (!value || !jsc_value_is_string(value.get())) return;  // the page went away meanwhile
    GUniquePtr<char> text(jsc_value_to_string(value.get()));
    std::optional<Rgb> colour = *text.get() ? computed_css_colour(text.get()) : std::optional<Rgb>(kEngineDefault);
    if (!colour) return;  // translucent: what shows through it is not the page's
    // Behind the page from now on too, so that a reload or a page of the same look
    // shows no other colour while it comes.
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    paint(gtk_widget_is_toplevel(window) ? window : nullptr, view, *colour);
    if (load_page_colour(reading->dir) == colour) return;
    if (auto failed = store_page_colour(reading->dir, *colour)) log_line(*failed);
  });
}

}  // namespace

void paint_remembered_background(const std::string& dir, GtkWidget* window, WebKitWebView* view) {
  if (auto colour = load_page_colour(dir)) paint(window, view, *colour);
}

void remember_page_background(const std::string& dir, WebKitWebView* view) {
  webkit_web_view_evaluate_javascript(view, kReadBackground, -1, kScriptWorld, nullptr, nullptr, on_background_read,
                                      new Reading{dir});
}

}  // namespace corvellan::shell
