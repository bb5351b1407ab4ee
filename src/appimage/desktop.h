// SPDX-License-Identifier: MIT
#pragma once
// Registering the image with the user's desktop as it starts: an image has no
// installation step, so its runtime does what a package's installation does, for the
// user who runs it. The entry's text and the decision are in desktop_entry.h.

#include <string>

#include "appimage/image.h"

namespace corvellan::appimage {

// Writes the image's desktop entry (desktop_entry.h) into $XDG_DATA_HOME/applications
// and the image's icons into $XDG_DATA_HOME/icons/hicolor, refreshes that folder's MIME
// cache with update-desktop-database and makes the entry the default handler of its URL
// schemes with xdg-mime (where those programs exist; xdg-mime not for a scheme that an
// installed copy's entry in the XDG data folders already handles). Only when the entry
// there differs from the one wanted: a start of an image already registered reads two
// small files and writes nothing. Nothing for an image on a read-only medium, nor with
// CORVELLAN_NO_DESKTOP_INTEGRATION set. `appdir` is the image's mount or copy.
//
// Never stops the start: a failure is one line on standard error. No link another user
// made is followed below the data folder, and every file is replaced by a rename.
void register_with_desktop(const Image& image, const std::string& appdir);

}  // namespace corvellan::appimage
