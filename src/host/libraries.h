// SPDX-License-Identifier: MIT
#pragma once
// What the packaged programs need from the host: each library by its soname, the
// package that provides it on each family of distributions, and the words that tell a
// user which are missing and what to install. Plain values only; the lookups on the
// running system are in check.h.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/os_release.h"

namespace corvellan::host {

enum class Family { kUnknown, kDebian, kFedora, kOpenSuse, kArch };

// The running distribution, as far as package names go.
struct Distribution {
  Family family = Family::kUnknown;
  // Debian family only: Debian 13, Ubuntu 24.04 and their successors name the libraries
  // rebuilt for a 64-bit time_t with a "t64" suffix (libarchive13t64).
  bool t64 = false;
  bool operator==(const Distribution&) const = default;
};

// The family from ID, else the first of ID_LIKE that names one (Debian and Ubuntu; Fedora
// and RHEL-like; openSUSE and SUSE; Arch and its derivatives). For the Debian family, t64
// from VERSION_ID for Debian and Ubuntu, else from the codename a derivative carries
// (UBUNTU_CODENAME, DEBIAN_CODENAME, VERSION_CODENAME); a release without a version
// (Debian testing, a rolling derivative) is taken as current.
Distribution distribution_of(const OsRelease& release);

// The programs in the packages, as sets of bits: which need a library.
enum Needer : unsigned {
  kShell = 1u << 0,           // corvellan-core with libcorvellan-ui.so
  kUpdateHelper = 1u << 1,    // corvellan-update, with libcurl, which it loads at run time
  kPasswordHelper = 1u << 2,  // corvellan-askpass
  kEveryProgram = kShell | kUpdateHelper | kPasswordHelper,
};

struct HostLibrary {
  std::string_view soname;
  unsigned needed_by;  // Needer bits
  // The library whose package brings this one on every distribution, or empty: when both
  // are missing only that one is named, since installing it installs this one too.
  std::string_view comes_with;
  std::string_view debian, debian_t64, fedora, opensuse, arch;  // package names
};

// Every library a packaged program needs from the host but glibc's own and libgcc_s
// (which the AppImage's runtime needs itself), in the order they are named: the leading
// ones (without comes_with) first. packages_test and host_libraries_test check it against
// the programs' needs read with objdump and against the README's table.
std::span<const HostLibrary> host_libraries();

// The row of `soname`, or nullptr.
const HostLibrary* find_host_library(std::string_view soname);

// The package that provides the library on `distribution`; empty for an unknown one.
std::string_view package_of(const HostLibrary& library, Distribution distribution);

// What a user reads about missing libraries, to follow a lead such as "Corvellan Core
// cannot start: ": "this system lacks the library libwebkit2gtk-4.1.so.0 (package
// libwebkit2gtk-4.1-0)", or "… the libraries A (package P), B (package Q) and C (package
// R)". The libraries of the table come in its order, a library that comes with another
// one listed is left out; others (not in the table) follow in the order given, and the
// package is left out where it is unknown (an unknown distribution, a library outside
// the table). Each library is named once. Precondition: `missing` is not empty.
std::string missing_libraries_text(std::span<const std::string> missing, Distribution distribution);

// The start of the line of a program that cannot start for missing libraries.
inline constexpr std::string_view kCannotStart = "Corvellan Core cannot start: ";

// The library a loader's error text says it could not find ("libfoo.so.1: cannot open
// shared object file: No such file or directory", also after "error while loading shared
// libraries: " or any lead), when it names one by a soname; nullopt for other errors
// (a missing symbol or symbol version, a damaged file).
std::optional<std::string> soname_not_found(std::string_view loader_error);

}  // namespace corvellan::host
