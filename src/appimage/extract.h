// SPDX-License-Identifier: MIT
#pragma once
// Copying the image's file system out into a folder, and the per-user cache of such
// copies that a host without FUSE runs the image from.

#include <string>

#include "appimage/image.h"
#include "common/result.h"

namespace corvellan::appimage {

// Extracts every entry whose path (relative, "usr/bin/x") matches the shell-style
// `pattern` (everything when empty), with the folders above it, into `target`, which is
// created when missing and must otherwise be a folder of this user (not a link).
// Regular files keep their permission bits (never set-id bits), symbolic links their
// targets; existing files, links and folders are replaced or reused, and no link is ever
// followed below the target. An image that names an entry twice is refused.
Result<void> extract(const Image& image, const std::string& target, const std::string& pattern = {});

// The folder of an extracted copy of the image under the user's cache
// ($XDG_CACHE_HOME or ~/.cache: corvellan-appimage/<key>, else TMPDIR or /tmp:
// corvellan-appimage-<uid>/<key>), the key being a hash of the image's bytes. The cache
// folder must be this user's (it is then made mode 0700). A copy counts only when it
// carries the mark written after its last file; otherwise a new one is extracted into a
// fresh folder of its own, marked and renamed into place (what was there moves aside).
// Besides it only the copy used last before is kept, which a restart may still be
// leaving. `fresh` tells whether it was extracted now.
struct CachedCopy {
  std::string folder;
  bool fresh = false;
};
Result<CachedCopy> cached_copy(const Image& image);

}  // namespace corvellan::appimage
