// SPDX-License-Identifier: MIT
#pragma once
// The host's ICU, loaded at run time. The shell links no ICU: its soname carries the
// major version (libicuuc.so.72, .76, ...), which changes from one distribution release
// to the next, so a link would tie a package to one release. The library is found by
// its soname, newest version first, as the web engine's own copy is; the functions are
// looked up under ICU's versioned names (uidna_openUTS46_76), or plain for a build
// without renaming. Internal to src/url.

#include <unicode/uidna.h>

namespace corvellan::url::detail {

// The ICU functions the host parser calls; the header gives only their types.
struct IcuIdna {
  UIDNA* (*open_uts46)(uint32_t options, UErrorCode* status) = nullptr;
  int32_t (*name_to_ascii_utf8)(const UIDNA* idna, const char* name, int32_t length, char* dest,
                                int32_t capacity, UIDNAInfo* info, UErrorCode* status) = nullptr;
  int major_version = 0;  // of the library loaded
};

// Loads the library on first use and keeps it for the life of the process. nullptr when
// the host has no usable ICU.
const IcuIdna* icu_idna();

}  // namespace corvellan::url::detail
