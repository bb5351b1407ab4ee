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
// created when missing. Regular files keep their permission bits, symbolic links their
// targets; existing files are replaced.
Result<void> extract(const Image& image, const std::string& target, const std::string& pattern = {});

// The folder of an extracted copy of the image under the user's cache
// ($XDG_CACHE_HOME or ~/.cache, else TMPDIR or /tmp: corvellan-appimage/<key>), the key
// being a hash of the image's bytes. Extracts it first when no complete copy is there
// (into a temporary folder renamed into place, so a copy is complete or absent), and
// keeps besides it only the copy used last before, which a restart may still be
// leaving. `fresh` tells whether it was extracted now.
struct CachedCopy {
  std::string folder;
  bool fresh = false;
};
Result<CachedCopy> cached_copy(const Image& image);

}  // namespace corvellan::appimage
