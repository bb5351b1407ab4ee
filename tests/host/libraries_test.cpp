// SPDX-License-Identifier: MIT
// The table of host libraries, the words that name what is missing, and the library a
// loader's error text names.
#include "host/libraries.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvellan::host {
namespace {

// Tests how missing shared libraries are turned into a message for the user. soname_not_found
// extracts a library name from a loader error, find_host_library looks a name up in the table,
// package_of picks the package for a distribution, and missing_libraries_text joins names and
// packages into one sentence. The tests of the table itself protect what the message relies on:
// unique names, a package for every known family, and leading libraries listed before those that
// come with them. The Distribution constants are shared by the text rows and the table test.
constexpr Distribution kDebian12{Family::kDebian, false};
// The flag selects the t64 package names, so the same library can name different packages here and
// on kDebian12: libarchive13t64 against libarchive13.
constexpr Distribution kDebian13{Family::kDebian, true};
constexpr Distribution kFedora{Family::kFedora, false};
constexpr Distribution kOpenSuse{Family::kOpenSuse, false};
constexpr Distribution kArch{Family::kArch, false};
// Default-constructed, it belongs to no known family; package_of then returns an empty name and
// the message leaves the package out.
constexpr Distribution kUnknown{};

// --- the words ---------------------------------------------------------------------------

struct TextRow {
  const char* name;
  // Sonames in any order, possibly repeated or absent from the table.
  std::vector<std::string> missing;
  Distribution distribution;
  const char* text;
};

void PrintTo(const TextRow& row, std::ostream* os) { *os << row.name; }

// A library is left out when the one it comes with is missing too. In
// bare_system_names_what_to_install, twelve are missing but four are named, as the other eight
// arrive with the engine. libglib-2.0.so.0 alone is named, since nothing else would bring it.
// Names follow the table's order, not the caller's, then come the libraries outside the table,
// without a package. Repeats are dropped, and "and" joins the last two.
const TextRow kTextRows[] = {
    {"one_on_debian_12", {"libarchive.so.13"}, kDebian12,
     "this system lacks the library libarchive.so.13 (package libarchive13)"},
    {"one_on_debian_13", {"libarchive.so.13"}, kDebian13,
     "this system lacks the library libarchive.so.13 (package libarchive13t64)"},
    {"same_name_before_and_after_t64", {"libwebkit2gtk-4.1.so.0"}, kDebian13,
     "this system lacks the library libwebkit2gtk-4.1.so.0 (package libwebkit2gtk-4.1-0)"},
    {"fedora", {"libcurl.so.4"}, kFedora, "this system lacks the library libcurl.so.4 (package libcurl)"},
    {"opensuse", {"libbrotlidec.so.1"}, kOpenSuse,
     "this system lacks the library libbrotlidec.so.1 (package libbrotlidec1)"},
    {"arch", {"libcurl.so.4"}, kArch, "this system lacks the library libcurl.so.4 (package curl)"},
    {"unknown_distribution_names_the_library_alone", {"libarchive.so.13"}, kUnknown,
     "this system lacks the library libarchive.so.13"},
    {"two", {"libcurl.so.4", "libarchive.so.13"}, kDebian12,
     "this system lacks the libraries libarchive.so.13 (package libarchive13) and libcurl.so.4 (package libcurl4)"},
    {"bare_system_names_what_to_install",
     {"libwebkit2gtk-4.1.so.0", "libbrotlidec.so.1", "libarchive.so.13", "libcurl.so.4",
      "libjavascriptcoregtk-4.1.so.0", "libgtk-3.so.0", "libgdk-3.so.0", "libgdk_pixbuf-2.0.so.0", "libsoup-3.0.so.0",
      "libgio-2.0.so.0", "libgobject-2.0.so.0", "libglib-2.0.so.0"},
     kDebian12,
     "this system lacks the libraries libwebkit2gtk-4.1.so.0 (package libwebkit2gtk-4.1-0), libbrotlidec.so.1 "
     "(package libbrotli1), libarchive.so.13 (package libarchive13) and libcurl.so.4 (package libcurl4)"},
    {"engine_missing_its_libraries_are_not_named", {"libglib-2.0.so.0", "libwebkit2gtk-4.1.so.0"}, kArch,
     "this system lacks the library libwebkit2gtk-4.1.so.0 (package webkit2gtk-4.1)"},
    {"library_that_comes_with_the_engine_alone_is_named", {"libglib-2.0.so.0"}, kDebian13,
     "this system lacks the library libglib-2.0.so.0 (package libglib2.0-0t64)"},
    {"table_order_whatever_the_order_given", {"libstdc++.so.6", "libgtk-3.so.0"}, kOpenSuse,
     "this system lacks the libraries libgtk-3.so.0 (package libgtk-3-0) and libstdc++.so.6 (package libstdc++6)"},
    {"library_outside_the_table_follows_without_package", {"libjpeg.so.62", "libcurl.so.4"}, kDebian12,
     "this system lacks the libraries libcurl.so.4 (package libcurl4) and libjpeg.so.62"},
    {"three_joined_with_commas_and_and", {"libz.so.1", "libcurl.so.4", "libarchive.so.13"}, kFedora,
     "this system lacks the libraries libarchive.so.13 (package libarchive), libcurl.so.4 (package libcurl) and "
     "libz.so.1"},
    {"each_named_once", {"libcurl.so.4", "libjpeg.so.62", "libcurl.so.4", "libjpeg.so.62"}, kArch,
     "this system lacks the libraries libcurl.so.4 (package curl) and libjpeg.so.62"},
};

class TextTable : public testing::TestWithParam<TextRow> {};

TEST_P(TextTable, Names) {
  EXPECT_EQ(missing_libraries_text(GetParam().missing, GetParam().distribution), GetParam().text);
}

// Row names become test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, TextTable, testing::ValuesIn(kTextRows),
                         [](const testing::TestParamInfo<TextRow>& param_info) { return std::string(param_info.param.name); });

// --- the table -------------------------------------------------------------------------

// Every library has a package on every known family; a t64 name is the old one or the
// old one with the suffix; a library that comes with another comes with a leading one,
// listed before it, and on every family the leading one's package is a different one
// (or the same, as Arch's webkit2gtk-4.1 holds the engine's two libraries).
TEST(Table, EveryLibraryHasItsPackages) {
  std::set<std::string_view> seen;
  // Stays true until the first library that comes with another; a leading library after that point
  // breaks the order and fails.
  bool leading = true;
  for (const HostLibrary& library : host_libraries()) {
    SCOPED_TRACE(std::string(library.soname));
    // insert reports false in second when the soname is already present, which reveals a duplicate
    // row.
    EXPECT_TRUE(seen.insert(library.soname).second) << "listed twice";
    EXPECT_NE(library.needed_by & kEveryProgram, 0u);
    // Together with the check above: at least one known program needs the library, and no bit
    // outside the known ones is set.
    EXPECT_EQ(library.needed_by & ~unsigned{kEveryProgram}, 0u);
    for (Distribution d : {kDebian12, kDebian13, kFedora, kOpenSuse, kArch}) {
      EXPECT_FALSE(package_of(library, d).empty());
      // A space would mean several packages in one cell, while the message has room for a single
      // name after "package".
      EXPECT_EQ(package_of(library, d).find(' '), std::string_view::npos);
    }
    EXPECT_TRUE(package_of(library, kUnknown).empty());
    // For example libarchive13 becomes libarchive13t64, while libwebkit2gtk-4.1-0 is the same in
    // both columns.
    EXPECT_TRUE(library.debian_t64 == library.debian || library.debian_t64 == std::string(library.debian) + "t64");
    if (library.comes_with.empty()) {
      EXPECT_TRUE(leading) << "a leading library after one that comes with another";
    } else {
      leading = false;
      const HostLibrary* with = find_host_library(library.comes_with);
      // Must stop here on a name that is not in the table, since the next lines dereference the
      // pointer.
      ASSERT_NE(with, nullptr);
      // The relation is one level deep: a library that others come with never depends on a further
      // one, so the message need not follow chains.
      EXPECT_TRUE(with->comes_with.empty());
      // seen holds the rows visited so far, so this proves that the leading library is listed
      // earlier.
      EXPECT_TRUE(seen.contains(with->soname));
    }
  }
  EXPECT_EQ(find_host_library("libc.so.6"), nullptr) << "glibc's own libraries are the runtime's too";
  EXPECT_EQ(find_host_library("libgcc_s.so.1"), nullptr);
}

TEST(Table, FindsByExactSoname) {
  ASSERT_NE(find_host_library("libcurl.so.4"), nullptr);
  // Compares the whole mask instead of testing one bit: the update helper must be the sole program
  // that needs libcurl.
  EXPECT_EQ(find_host_library("libcurl.so.4")->needed_by, unsigned{kUpdateHelper});
  // The version suffix is part of the name, and letter case counts as well.
  EXPECT_EQ(find_host_library("libcurl.so"), nullptr);
  EXPECT_EQ(find_host_library("LIBCURL.SO.4"), nullptr);
}

// --- the loader's error text ------------------------------------------------------------

struct LoaderRow {
  const char* name;
  const char* error;
  // The bare soname, or nullopt when the error is not about a library that could not be found.
  std::optional<std::string> soname;
};

void PrintTo(const LoaderRow& row, std::ostream* os) { *os << row.name; }

// The name is what stands directly before "cannot open shared object file", so in loader_at_exec
// the program name and the loader's own words are skipped and libarchive.so.13 remains. Other
// failures, such as an undefined symbol or a file that is too short, concern a library that was
// found and give nullopt. So do a name with a path, "foo" without .so, and an empty name.
const LoaderRow kLoaderRows[] = {
    {"dlerror", "libwebkit2gtk-4.1.so.0: cannot open shared object file: No such file or directory",
     "libwebkit2gtk-4.1.so.0"},
    {"after_the_shells_lead",
     "cannot load libcorvellan-ui.so: libgtk-3.so.0: cannot open shared object file: No such file or directory",
     "libgtk-3.so.0"},
    {"loader_at_exec",
     "corvellan-update: error while loading shared libraries: libarchive.so.13: cannot open shared object file: No "
     "such file or directory",
     "libarchive.so.13"},
    {"plus_in_name", "libstdc++.so.6: cannot open shared object file: No such file or directory", "libstdc++.so.6"},
    {"missing_symbol_version",
     "/usr/lib/libcorvellan-ui.so: /lib/x86_64-linux-gnu/libstdc++.so.6: version `GLIBCXX_3.4.30' not found",
     std::nullopt},
    {"undefined_symbol", "libcorvellan-ui.so: undefined symbol: webkit_web_view_new", std::nullopt},
    {"damaged_file", "libfoo.so.1: file too short", std::nullopt},
    {"a_path_is_no_soname", "/opt/x/libfoo.so.1: cannot open shared object file: No such file or directory",
     std::nullopt},
    {"not_a_library_name", "foo: cannot open shared object file: No such file or directory", std::nullopt},
    {"empty_name", ": cannot open shared object file", std::nullopt},
    {"empty", "", std::nullopt},
};

class LoaderTable : public testing::TestWithParam<LoaderRow> {};

TEST_P(LoaderTable, NamesTheLibrary) { EXPECT_EQ(soname_not_found(GetParam().error), GetParam().soname); }

INSTANTIATE_TEST_SUITE_P(Rows, LoaderTable, testing::ValuesIn(kLoaderRows),
                         [](const testing::TestParamInfo<LoaderRow>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace corvellan::host
