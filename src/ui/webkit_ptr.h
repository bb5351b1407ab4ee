// SPDX-License-Identifier: MIT
#pragma once
// Owning pointers for the web engine's boxed types (glib/ptr.h has the GLib ones).

#include <webkit2/webkit2.h>

#include "glib/ptr.h"

namespace corvellan {
CORVELLAN_G_DELETER(WebKitUserScript, webkit_user_script_unref);
}  // namespace corvellan
