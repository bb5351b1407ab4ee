// SPDX-License-Identifier: MIT
#include "url/icu.h"

#include <dlfcn.h>

#include <string>

namespace corvellan::url::detail {
namespace {

// The range of ICU major versions looked for, newest first. ICU numbers its releases
// by major version alone since 49 (2012); one a year or so, so the range leaves decades.
constexpr int kNewestMajor = 120;
constexpr int kOldestMajor = 50;

template <typename F>
bool resolve(void* handle, const char* name, int major, F& out) {
  // ICU renames every C function with its major version unless built without renaming.
  const std::string versioned = std::string(name) + "_" + std::to_string(major);
  void* symbol = dlsym(handle, versioned.c_str());
  if (symbol == nullptr) symbol = dlsym(handle, name);
  out = reinterpret_cast<F>(symbol);
  return out != nullptr;
}

bool load(int major, int flags, IcuIdna& api) {
  const std::string soname = "libicuuc.so." + std::to_string(major);
  void* handle = dlopen(soname.c_str(), flags);
  if (handle == nullptr) return false;
  if (!resolve(handle, "uidna_openUTS46", major, api.open_uts46) ||
      !resolve(handle, "uidna_nameToASCII_UTF8", major, api.name_to_ascii_utf8)) {
    dlclose(handle);
    return false;
  }
  api.major_version = major;
  return true;  // the handle stays open: the library is never unloaded
}

}  // namespace

const IcuIdna* icu_idna() {
  static const IcuIdna* const api = []() -> const IcuIdna* {
    static IcuIdna loaded;
    // A copy the process already holds (the web engine links one) first, then any
    // installed one.
    for (int flags : {RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD, RTLD_NOW | RTLD_LOCAL}) {
      for (int major = kNewestMajor; major >= kOldestMajor; --major) {
        if (load(major, flags, loaded)) return &loaded;
      }
    }
    return nullptr;
  }();
  return api;
}

}  // namespace corvellan::url::detail
