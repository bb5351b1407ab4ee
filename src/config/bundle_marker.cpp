// SPDX-License-Identifier: MIT
// The bundle type marker. Only the executable carries it: the packaging step patches the
// programs it installs, so a copy in libcorvellan-ui.so would always read unpatched.
#include "config/bundle_type.h"

namespace corvellan::config {
namespace {

// A 24-byte prefix found nowhere else in the executable, then the code the packaging
// step overwrites. Volatile and used: the compiler may neither drop the text nor fold
// its reads into the unpatched value. Keep the prefix in step with
// scripts/package-bundle-type and never write it anywhere else in the code.
constexpr std::size_t kPrefixSize = 24;
constexpr std::size_t kMarkerSize = 27;
[[gnu::used]] volatile char g_marker[kMarkerSize + 1] = "CORVELLAN_BUNDLE_TYPE_1:---";
static_assert(sizeof("CORVELLAN_BUNDLE_TYPE_1:---") == kMarkerSize + 1);

}  // namespace

std::string bundle_type_marker() {
  std::string text(kMarkerSize, '\0');
  for (std::size_t i = 0; i < kMarkerSize; ++i) text[i] = g_marker[i];
  return text;
}

BundleType current_bundle_type() { return bundle_type_from_code(bundle_type_marker().substr(kPrefixSize)); }

}  // namespace corvellan::config
