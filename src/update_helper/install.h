// SPDX-License-Identifier: MIT
#pragma once
// Installing a verified package: a deb or rpm through the system's package installer
// with administrator rights, anything else by replacing the installed file. A file
// replacement writes the new file completely inside a private staging directory on the
// installed file's device, then swaps it in with one atomic rename, so the installed
// path holds a complete old or new file at every moment; the old file, the backup copy
// "current_app.AppImage" in the staging directory at first, is then kept beside the
// installed one as <installed>.previous (update/rollback.h) until the new version has
// proven it starts, and the staging directory is removed. Blocks the calling thread
// (programs, password prompts, disk writes).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/bundle_type.h"
#include "update/body.h"
#include "update/install_plan.h"

namespace corvellan::update {

using config::BundleType;  // how the running copy was packaged: a property of the build

// Points of an installation where tests inject faults: an error returned from the probe
// fails that step as a system error would, and a probe may end the process outright.
enum class InstallStep {
  kStagingMade,      // a package's staging directory was made, not yet opened and checked
  kStagingReady,     // a private staging directory exists (on the installed file's device)
  kNewFileChunk,     // after each chunk written of the new file or the package file
  kNewFileComplete,  // the new file is complete, with its mode, on the disk
  kSwapped,          // the new file is at the installed path, the old one is the backup copy
  kPreviousKept,     // the old file is <installed>.previous
};
using InstallProbe = std::function<Result<void>(InstallStep)>;

// The candidate locations' inputs from this process: TMPDIR, XDG_CACHE_HOME, the home
// directory (HOME, else the password database), the working directory.
LocationInputs location_inputs_from_process(const std::string& installed_file);

// The largest archive member unpacked: the largest package the feed may send.
inline constexpr std::uint64_t kUnpackedMemberLimit = kPackageBodyLimit;

// The error of an archive member over `limit` bytes: "archive member larger than N bytes".
std::string member_too_large(std::uint64_t limit);

// Installs `package` for a copy of `bundle_type` whose installed file is
// `installed_file`. Every failure is one updater error text. A package's staging
// directory is made only in a location whose whole path nobody but root and this user
// can change (LocationCheck::kWholePath), since the installer opens it by that path.
// `member_limit` bounds the archive member unpacked (tests give a smaller one).
Result<void> install_update(std::string_view package, const std::string& installed_file, BundleType bundle_type,
                            const LocationInputs& locations, const InstallProbe& probe = {},
                            std::uint64_t member_limit = kUnpackedMemberLimit);

}  // namespace corvellan::update
