// SPDX-License-Identifier: MIT
#include "host/libraries.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace corvellan::host {
namespace {

// Turns an os-release record into a package family, and a missing soname into the name of the
// package that brings it there. distribution_of reduces the release to a family and a t64 flag,
// package_of uses that pair to pick one column of a constant table, and missing_libraries_text
// walks the same table to word the message. soname_not_found serves the other end, taking a soname
// out of a loader's error text. The functions work on their arguments and the constant table
// alone, so they can be called in any order.
constexpr std::string_view kWebKit = "libwebkit2gtk-4.1.so.0";

// Package names: Debian 12 / Debian 13 and Ubuntu 24.04 (t64), Fedora, openSUSE, Arch.
constexpr std::array kLibraries{
    HostLibrary{kWebKit, kShell, "", "libwebkit2gtk-4.1-0", "libwebkit2gtk-4.1-0", "webkit2gtk4.1",
                "libwebkit2gtk-4_1-0", "webkit2gtk-4.1"},
    HostLibrary{"libbrotlidec.so.1", kShell, "", "libbrotli1", "libbrotli1", "libbrotli", "libbrotlidec1", "brotli"},
    HostLibrary{"libarchive.so.13", kUpdateHelper, "", "libarchive13", "libarchive13t64", "libarchive",
                "libarchive13", "libarchive"},
    HostLibrary{"libcurl.so.4", kUpdateHelper, "", "libcurl4", "libcurl4t64", "libcurl", "libcurl4", "curl"},
    HostLibrary{"libjavascriptcoregtk-4.1.so.0", kShell, kWebKit, "libjavascriptcoregtk-4.1-0",
                "libjavascriptcoregtk-4.1-0", "javascriptcoregtk4.1", "libjavascriptcoregtk-4_1-0", "webkit2gtk-4.1"},
    HostLibrary{"libgtk-3.so.0", kShell, kWebKit, "libgtk-3-0", "libgtk-3-0t64", "gtk3", "libgtk-3-0", "gtk3"},
    HostLibrary{"libgdk-3.so.0", kShell, kWebKit, "libgtk-3-0", "libgtk-3-0t64", "gtk3", "libgtk-3-0", "gtk3"},
    HostLibrary{"libgdk_pixbuf-2.0.so.0", kShell, kWebKit, "libgdk-pixbuf-2.0-0", "libgdk-pixbuf-2.0-0",
                "gdk-pixbuf2", "libgdk_pixbuf-2_0-0", "gdk-pixbuf2"},
    HostLibrary{"libsoup-3.0.so.0", kShell, kWebKit, "libsoup-3.0-0", "libsoup-3.0-0", "libsoup3", "libsoup-3_0-0",
                "libsoup3"},
    HostLibrary{"libgio-2.0.so.0", kShell, kWebKit, "libglib2.0-0", "libglib2.0-0t64", "glib2", "libgio-2_0-0",
                "glib2"},
    HostLibrary{"libgobject-2.0.so.0", kShell, kWebKit, "libglib2.0-0", "libglib2.0-0t64", "glib2",
                "libgobject-2_0-0", "glib2"},
    HostLibrary{"libglib-2.0.so.0", kShell, kWebKit, "libglib2.0-0", "libglib2.0-0t64", "glib2", "libglib-2_0-0",
                "glib2"},
    HostLibrary{"libstdc++.so.6", kEveryProgram, kWebKit, "libstdc++6", "libstdc++6", "libstdc++", "libstdc++6",
                "gcc-libs"},
};

bool among(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Whole words are compared, apart from the opensuse- prefix. A derivative's own ID, such as
// linuxmint, gives kUnknown, which sends distribution_of on to ID_LIKE.
Family family_of(std::string_view id) {
  if (among(id, {"debian", "ubuntu"})) return Family::kDebian;
  if (among(id, {"fedora", "rhel", "centos"})) return Family::kFedora;
  if (among(id, {"suse", "opensuse", "sles"}) || id.starts_with("opensuse-")) return Family::kOpenSuse;
  if (id == "arch") return Family::kArch;
  return Family::kUnknown;
}

// The leading numbers of a version ("24.04" → {24, 4}); fewer when it has fewer.
std::vector<int> numbers_of(std::string_view version) {
  std::vector<int> numbers;
  const char* at = version.data();
  const char* end = version.data() + version.size();
  // Two numbers are enough for the comparisons in debian_family_t64, so "24.04.1" also gives {24,
  // 4}.
  while (at < end && numbers.size() < 2) {
    int n = 0;
    auto [next, error] = std::from_chars(at, end, n);
    // Text that is no number, or one too large for an int, ends the list but keeps what was read
    // before it; a version without leading digits gives an empty list.
    if (error != std::errc()) break;
    numbers.push_back(n);
    at = next;
    if (at < end && *at == '.') ++at;
    else break;
  }
  return numbers;
}

// The releases of the Debian family from before the t64 names, by codename.
bool before_t64(std::string_view codename) {
  return among(codename, {"stretch", "buster", "bullseye", "bookworm", "xenial", "bionic", "focal", "jammy",
                          "kinetic", "lunar", "mantic"});
}

bool debian_family_t64(const OsRelease& release) {
  const std::vector<int> version = numbers_of(release.version_id);
  // The exact ID is tested, not the family, because a derivative counts its releases on a scale of
  // its own.
  if (release.id == "debian" && !version.empty()) return version[0] >= 13;
  // Vectors compare number by number: {24, 10} passes and {23, 10} fails at the first. A bare "24"
  // gives {24}, which sorts before {24, 4} and so counts as older.
  if (release.id == "ubuntu" && !version.empty()) return version >= std::vector<int>{24, 4};
  // The first codename that is not empty decides alone. UBUNTU_CODENAME leads because a derivative
  // may put a name of its own in VERSION_CODENAME, and before_t64 would take that unknown name for
  // a new release.
  for (const std::string* codename : {&release.ubuntu_codename, &release.debian_codename, &release.version_codename}) {
    if (!codename->empty()) return !before_t64(*codename);
  }
  return true;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Three names read "A, B and C", two read "A and B", and a single one gets no separator.
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

Distribution distribution_of(const OsRelease& release) {
  Family family = family_of(release.id);
  for (std::size_t i = 0; family == Family::kUnknown && i < release.id_like.size(); ++i) {
    family = family_of(release.id_like[i]);
  }
  // Outside the Debian family t64 stays false, so two Fedora releases compare equal whatever their
  // versions.
  return {family, family == Family::kDebian && debian_family_t64(release)};
}

// The table has static storage, so this span and the pointers from find_host_library stay valid as
// long as the program runs.
std::span<const HostLibrary> host_libraries() { return kLibraries; }

const HostLibrary* find_host_library(std::string_view soname) {
  for (const HostLibrary& library : kLibraries) {
    if (library.soname == soname) return &library;
  }
  return nullptr;
}

std::string_view package_of(const HostLibrary& library, Distribution distribution) {
  switch (distribution.family) {
    case Family::kDebian:
      return distribution.t64 ? library.debian_t64 : library.debian;
    case Family::kFedora:
      return library.fedora;
    case Family::kOpenSuse:
      return library.opensuse;
    case Family::kArch:
      return library.arch;
    case Family::kUnknown:
      break;
  }
  return {};
}

// Works in two passes: over the table for the libraries it knows, then over `missing` for the
// rest. The first pass visits each row once, so a soname given twice is still named once.
std::string missing_libraries_text(std::span<const std::string> missing, Distribution distribution) {
  const auto is_missing = [&](std::string_view soname) {
    return std::find(missing.begin(), missing.end(), soname) != missing.end();
  };
  std::vector<std::string> named;
  for (const HostLibrary& library : kLibraries) {
    // With libwebkit2gtk-4.1.so.0 and libgtk-3.so.0 both missing, only the first is named; with
    // libgtk-3.so.0 alone missing, it is named with its own package.
    if (!is_missing(library.soname) || (!library.comes_with.empty() && is_missing(library.comes_with))) continue;
    const std::string_view package = package_of(library, distribution);
    named.push_back(std::string(library.soname) + (package.empty() ? "" : " (package " + std::string(package) + ")"));
  }
  // These views point into the strings of `missing`, which outlive the call, and serve only to
  // drop duplicates.
  std::vector<std::string_view> others;
  for (const std::string& soname : missing) {
    // The table is asked again so that a library left out above in favour of its comes_with does
    // not return here.
    if (find_host_library(soname) == nullptr && std::find(others.begin(), others.end(), soname) == others.end()) {
      others.push_back(soname);
      named.push_back(soname);
    }
  }
  // The wording follows the number of names left, not the size of `missing`: two missing libraries
  // can end up as one name.
  return std::string(named.size() == 1 ? "this system lacks the library " : "this system lacks the libraries ") +
         join_names(named);
}

std::optional<std::string> soname_not_found(std::string_view loader_error) {
  constexpr std::string_view kNotFound = ": cannot open shared object file";
  const std::size_t at = loader_error.find(kNotFound);
  if (at == std::string_view::npos) return std::nullopt;
  // The name runs back from there to a blank or the ": " of a lead.
  std::size_t start = at;
  while (start > 0 && loader_error[start - 1] != ' ' && loader_error[start - 1] != ':') --start;
  // In "error while loading shared libraries: libfoo.so.1: cannot open…" the walk stops at the
  // blank before libfoo, which leaves "libfoo.so.1".
  const std::string_view name = loader_error.substr(start, at - start);
  // The ".so" test also turns down an empty name, which all_of alone would accept. A slash is not
  // among the allowed characters, so a path such as /opt/libfoo.so gives nullopt.
  const bool soname = name.find(".so") != std::string_view::npos &&
                      std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '.' || c == '_' || c == '-' || c == '+';
                      });
  if (!soname) return std::nullopt;
  return std::string(name);
}

}  // namespace corvellan::host
