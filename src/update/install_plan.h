// SPDX-License-Identifier: MIT
#pragma once
// What installing a verified package means, decided over plain values: the package's
// format by its first bytes, the installation the bundle type calls for, the staging
// directories (their names and the locations tried), the archive member that counts,
// the programs a package installation starts, and the password read from a prompt.
// Pure: the file and process work is in install.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/bundle_type.h"

namespace corvellan::update {

using config::BundleType;  // how the running copy was packaged: a property of the build

enum class PackageFormat {
  kDebian,   // more than 20 bytes, "!<arch>\ndebian-binary"
  kRpm,      // at least 97 bytes, ED AB EE DB
  kGzipTar,  // more than 2 bytes, 1F 8B 08
  kElf,      // at least 53 bytes, 7F 45 4C 46 (a raw AppImage)
  kUnknown,
};

// The first format whose rule the bytes meet, in the order above.
PackageFormat package_format(std::string_view bytes);

enum class InstallKind {
  kReplaceFromArchive,  // the installed file replaced by the archive's AppImage member
  kReplaceWithElf,      // the installed file replaced by the bytes themselves
  kPackage,             // the bytes handed to the system's package installer
};

struct InstallPlan {
  InstallKind kind = InstallKind::kReplaceWithElf;
  // kPackage only: the installer and its flag ("dpkg" "-i", "rpm" "-U") and the
  // package file's extension ("deb", "rpm").
  std::string installer;
  std::string flag;
  std::string extension;
};

// deb needs a Debian package, rpm an RPM package; every other bundle type replaces the
// installed file and needs a gzip tar archive or an ELF executable. Anything else is
// "invalid updater binary format".
Result<InstallPlan> plan_install(BundleType bundle_type, std::string_view bytes);

// --- staging directories -------------------------------------------------------------

// Staging directory names: a prefix and six characters from A–Z, a–z and 0–9.
inline constexpr std::size_t kStagingRandomChars = 6;
// Names tried in one location before it counts as unusable.
inline constexpr int kStagingNameAttempts = 65536;
// The installed file's backup copy inside a file replacement's staging directory.
inline constexpr std::string_view kBackupFileName = "current_app.AppImage";
// The new file, written completely inside the staging directory before it is swapped in.
inline constexpr std::string_view kNewFileName = "next_app.AppImage";

// "corvellan_current_app".
std::string replacement_staging_prefix();
// "corvellan_deb_update", "corvellan_rpm_update".
std::string package_staging_prefix(std::string_view extension);
// "package.deb", "package.rpm".
std::string package_file_name(std::string_view extension);
// The prefix followed by one character of [A-Za-z0-9] per random byte.
std::string staging_name(std::string_view prefix, const std::array<std::uint8_t, kStagingRandomChars>& random);

// What the candidate locations are made of; unset values are std::nullopt.
struct LocationInputs {
  std::optional<std::string> tmpdir;          // TMPDIR
  std::optional<std::string> xdg_cache_home;  // XDG_CACHE_HOME
  std::optional<std::string> home;            // the home directory, when it can be determined
  std::string installed_file;
  std::string cwd;  // the current working directory, absolute
};

// The locations tried for a staging directory, in order, each made absolute against
// `cwd`: the system temporary directory (TMPDIR when set, else /tmp); the user's cache
// directory (XDG_CACHE_HOME when absolute, else .cache in the home directory; left out
// when neither is known); the directory holding the installed file (left out when it
// has none).
std::vector<std::string> candidate_locations(const LocationInputs& inputs);

// --- archives ----------------------------------------------------------------------

// True when the member path's file name has the extension "AppImage" (exact case): the
// part after the last dot of a name that does not begin with that dot.
bool has_appimage_extension(std::string_view member_path);

// The permission bits (owner, group, others; read, write, execute) of an archive
// member's recorded mode.
inline std::uint32_t permission_bits(std::uint32_t mode) { return mode & 0777u; }

// --- package installation ----------------------------------------------------------

// A program found through the search path and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// pkexec <installer> <flag> <file>.
Command pkexec_command(const InstallPlan& plan, std::string_view package_file);
// zenity --password "--title=Authentication Required" "--text=Enter your password…".
Command zenity_command();
// kdialog --password "Enter your password to install the update:".
Command kdialog_command();
// sudo [-A] <installer> <flag> <file>: -A when the password comes from the askpass
// helper (SUDO_ASKPASS), else sudo asks on its terminal itself.
enum class SudoPassword { kFromAskpassHelper, kAskedBySudo };
Command sudo_command(const InstallPlan& plan, std::string_view package_file, SudoPassword password);

// A password prompt's standard output as the password: UTF-8 with invalid sequences
// replaced, white space trimmed at both ends.
std::string password_from_output(std::string_view output);

}  // namespace corvellan::update
