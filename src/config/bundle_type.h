// SPDX-License-Identifier: MIT
#pragma once
// How the running copy was packaged. The packaging step writes a three-letter code into
// a marker text kept in the executable (scripts/package-bundle-type); an unpatched
// build reads as unknown.

#include <string>
#include <string_view>

namespace corvellan::config {

enum class BundleType { kDeb, kRpm, kAppImage, kMsi, kNsis, kUnknown };

// "DEB" → deb, "RPM" → rpm, "APP" → appimage, "MSI" → msi, "NSS" → nsis; anything else
// → unknown.
BundleType bundle_type_from_code(std::string_view code);

// "deb", "rpm", "appimage", "msi", "nsis" or "unknown".
std::string_view bundle_type_name(BundleType type);

// The bundle type of this executable, read from its marker. The marker is in the
// executable only (the packaging step patches the executable); the UI library calls this
// one.
BundleType current_bundle_type();

// The whole 27-byte marker text as it is in memory now.
std::string bundle_type_marker();

}  // namespace corvellan::config
