// SPDX-License-Identifier: MIT
#pragma once
// Mounting the image read-only with FUSE, served by a child process for as long as the
// calling process (after it has exec'd the program in the image) lives.

#include <string>

#include "appimage/image.h"
#include "common/result.h"

namespace corvellan::appimage {

// Mounts the image's file system at a new private folder (mode 0700) under TMPDIR (else
// /tmp) and forks a server that answers the kernel's requests until this process ends,
// then unmounts and removes the folder. The folder's real path, or why mounting is
// impossible (no FUSE library, no /dev/fuse, no fusermount3, a refused mount): nothing
// is left behind then.
Result<std::string> mount_image(const Image& image);

}  // namespace corvellan::appimage
