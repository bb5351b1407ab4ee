// SPDX-License-Identifier: MIT
#pragma once
// Inside libcorvellan-ui.so: a desk window shows its page's background colour from its
// first frame. The colour the desk page had is read once the page has loaded and kept in
// the data directory (ui/page_colour.h); the next start paints it behind the page before
// the page's own first paint, instead of the engine's white. Main thread only.

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace corvellan::ui {

// Paints the colour remembered in `dir` as the background of `window` and of `view`
// (nothing when none is remembered, or the file is damaged).
void paint_remembered_background(const std::string& dir, GtkWidget* window, WebKitWebView* view);

// Registers the scheme on which desk pages report their colour.
void register_page_colour_scheme(WebKitWebContext* context);

// Adds to a desk window's scripts the reader that reports the background colour of each
// of its top-level documents once loaded (its root element's, else its body's, else the
// engine's white).
void add_page_colour_reader(WebKitUserContentManager* content);

// The document `view` has just committed is a desk page: its report is painted behind
// the page and remembered in `dir` when it differs from the remembered one. Only the
// first report after this counts.
void expect_page_background(const std::string& dir, WebKitWebView* view);
// Its load failed: no report counts until the next expect_page_background.
void forget_page_background(WebKitWebView* view);

}  // namespace corvellan::ui
