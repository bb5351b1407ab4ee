// SPDX-License-Identifier: MIT
#include "update/bundle_type.h"

namespace corvellan::update {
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

BundleType bundle_type_from_code(std::string_view code) {
  if (code == "DEB") return BundleType::kDeb;
  if (code == "RPM") return BundleType::kRpm;
  if (code == "APP") return BundleType::kAppImage;
  if (code == "MSI") return BundleType::kMsi;
  if (code == "NSS") return BundleType::kNsis;
  return BundleType::kUnknown;
}

std::string_view bundle_type_name(BundleType type) {
  switch (type) {
    case BundleType::kDeb: return "deb";
    case BundleType::kRpm: return "rpm";
    case BundleType::kAppImage: return "appimage";
    case BundleType::kMsi: return "msi";
    case BundleType::kNsis: return "nsis";
    case BundleType::kUnknown: break;
  }
  return "unknown";
}

std::string bundle_type_marker() {
  std::string text(kMarkerSize, '\0');
  for (std::size_t i = 0; i < kMarkerSize; ++i) text[i] = g_marker[i];
  return text;
}

BundleType current_bundle_type() { return bundle_type_from_code(bundle_type_marker().substr(kPrefixSize)); }

}  // namespace corvellan::update
