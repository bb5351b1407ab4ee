// SPDX-License-Identifier: MIT
#pragma once
// The image this runtime is the head of: the runtime's own ELF file with a squashfs
// file system appended where the ELF ends.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"

namespace corvellan::appimage {

// Bytes 8 to 10 of the ELF identification (EI_ABIVERSION and the padding after it) that
// mark a type-2 image; the build writes them into the runtime (stamp_magic.py).
inline constexpr std::string_view kMagic{"AI\x02", 3};
inline constexpr uint64_t kMagicOffset = 8;

struct Image {
  UniqueFd fd;           // the image file, opened once: it keeps serving even when an
                         // update renames a new file over the path
  std::string path;      // absolute path of the image
  uint64_t size = 0;     // file size
  uint64_t offset = 0;   // where the squashfs file system begins
};

// Where the file system begins in an ELF file given by its first bytes and its size:
// the end of the section header table or of the last section with contents in the file,
// whichever is later. An error when the bytes are no 64-bit little-endian ELF header
// carrying kMagic, or when the tables lie outside the file. `header` is the file's
// first 64 bytes, `sections` its section header table (e_shnum entries).
Result<uint64_t> payload_offset(std::string_view header, std::string_view sections, uint64_t file_size);

// The program the image's entry point `<appdir>/AppRun` leads to: the file a link there
// resolves to, when that lies inside the AppDir, else AppRun itself. Started by that
// path, the program is named after its own file (/proc/PID/comm, ps, pgrep), not AppRun.
std::string entry_program(const std::string& appdir);

// Opens the running image (/proc/self/exe), finds the file system and checks its
// superblock: a squashfs 4.0 file system compressed with zstd that fits the file.
Result<Image> open_running_image();

}  // namespace corvellan::appimage
