// SPDX-License-Identifier: MIT
#include "config/bundle_type.h"

namespace corvellan::config {
// Maps a package code to a BundleType and that type to its lower-case name; codes match exactly,
// so "deb" gives kUnknown, as does the unpatched "---".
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
    // Leaves the switch for the shared return, which also serves a value outside the enumerators.
    case BundleType::kUnknown: break;
  }
  return "unknown";
}

}  // namespace corvellan::config
