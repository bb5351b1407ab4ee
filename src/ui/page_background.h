// SPDX-License-Identifier: MIT
#pragma once
// Inside libcorvellan-ui.so: a desk window shows its page's background colour from its
// first frame. The colour the desk page had is read once the page has loaded and kept in
// the data directory (ui/page_colour.h); the next start paints it behind the page before
// the page's own first paint, instead of the engine's white. Main thread only.

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace corvellan::shell {

// Paints the colour remembered in `dir` as the background of `window` and of `view`
// (nothing when none is remembered, or the file is damaged).
void paint_remembered_background(const std::string& dir, GtkWidget* window, WebKitWebView* view);

// Reads the background colour of the page `view` shows (its root element's, else its
// body's, else the engine's white), paints it behind the page and remembers it in
// `dir` when it differs from the remembered one. Asynchronous; nothing waits for it.
void remember_page_background(const std::string& dir, WebKitWebView* view);

}  // namespace corvellan::shell
