// SPDX-License-Identifier: MIT
#pragma once
// The fields of os-release (freedesktop.org's os-release format: /etc/os-release, else
// /usr/lib/os-release) that say which distribution runs and which release of it.

#include <string>
#include <string_view>
#include <vector>

namespace corvellan::host {

struct OsRelease {
  std::string id;                    // ID: "debian", "fedora", "opensuse-tumbleweed", …
  std::vector<std::string> id_like;  // ID_LIKE, split at blanks: "rhel centos fedora"
  std::string version_id;            // VERSION_ID: "12", "24.04"; empty when absent (Debian testing, Arch)
  std::string version_codename;      // VERSION_CODENAME: "bookworm"
  std::string ubuntu_codename;       // UBUNTU_CODENAME, which Ubuntu's derivatives carry: "noble"
  std::string debian_codename;       // DEBIAN_CODENAME, which some of Debian's derivatives carry
  bool operator==(const OsRelease&) const = default;
};

// The fields above from the text of an os-release file. Lines are KEY=VALUE, the value
// unquoted or in single or double quotes, with backslash escapes as in a shell; comments
// and lines of any other form are skipped. A field given twice takes its last value.
OsRelease parse_os_release(std::string_view text);

}  // namespace corvellan::host
