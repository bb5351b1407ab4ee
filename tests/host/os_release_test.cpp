// SPDX-License-Identifier: MIT
// os-release read as the distribution's own files write it, and the distribution (the
// family of package names, and Debian's t64 names) each one gives.
#include "host/os_release.h"

#include <gtest/gtest.h>

#include <string>

#include "host/libraries.h"

namespace corvellan::host {
namespace {

// --- parsing --------------------------------------------------------------------------

struct ParseRow {
  // Becomes the last part of the test's name, so it must be unique in the table and consist of
  // letters, digits and underscores.
  const char* name;
  // A string_view with its own length, so that a row can hold NUL bytes.
  std::string_view text;
  OsRelease expected;
};

// gtest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

// Builds an expected value. Arguments left out stay empty, so a row spells out just the fields its
// text sets.
OsRelease release(std::string id = {}, std::vector<std::string> id_like = {}, std::string version_id = {}) {
  OsRelease r;
  r.id = std::move(id);
  r.id_like = std::move(id_like);
  r.version_id = std::move(version_id);
  return r;
}

// The counterpart of release() for the three codename fields, which leaves id, id_like and
// version_id at their defaults.
OsRelease codenames(std::string version, std::string ubuntu, std::string debian) {
  OsRelease r;
  r.version_codename = std::move(version);
  r.ubuntu_codename = std::move(ubuntu);
  r.debian_codename = std::move(debian);
  return r;
}

// The C++ literal is unescaped first: in escapes_in_double_quotes the parser sees
// ID="a\"b\\c\$d\x". The backslash goes before a quote, a backslash and a dollar sign but stays
// before x, which gives a"b\c$d\x. In single quotes it always stays. An unclosed quote ends with
// its line, so the VERSION_ID on the next line is still read. The junk row needs its explicit
// length of 10, because its first byte is a NUL.
const ParseRow kParseRows[] = {
    {"unquoted", "ID=debian\nVERSION_ID=12\n", release("debian", {}, "12")},
    {"double_quoted", "ID=\"fedora\"\nVERSION_ID=\"40\"\n", release("fedora", {}, "40")},
    {"single_quoted", "ID='arch'\n", release("arch")},
    {"id_like_split_at_blanks", "ID=rocky\nID_LIKE=\"rhel  centos\tfedora\"\n",
     release("rocky", {"rhel", "centos", "fedora"})},
    {"escapes_in_double_quotes", "ID=\"a\\\"b\\\\c\\$d\\x\"\n", release("a\"b\\c$d\\x")},
    {"nothing_special_in_single_quotes", "ID='a\\b\"c'\n", release("a\\b\"c")},
    {"backslash_outside_quotes", "ID=a\\ b\n", release("a b")},
    {"joined_quoted_parts", "ID=\"ab\"'cd'ef\n", release("abcdef")},
    {"comments_and_blank_lines", "# ID=wrong\n\n   \nID=debian\n", release("debian")},
    {"blank_ends_an_unquoted_value", "ID=debian # trailing comment\n", release("debian")},
    {"leading_blanks_before_key", "  ID=debian\n", release("debian")},
    {"crlf_line_ends", "ID=debian\r\nVERSION_ID=\"13\"\r\n", release("debian", {}, "13")},
    {"no_final_newline", "ID=debian", release("debian")},
    {"unclosed_quote_skips_the_line", "ID=\"debian\nVERSION_ID=12\n", release("", {}, "12")},
    {"last_assignment_wins", "ID=ubuntu\nID=debian\n", release("debian")},
    {"lower_case_keys_are_other_keys", "id=debian\n", release()},
    {"key_with_blank_is_no_assignment", "ID X=debian\n", release()},
    {"empty_value", "VERSION_ID=\n", release()},
    {"codenames", "VERSION_CODENAME=virginia\nUBUNTU_CODENAME=noble\nDEBIAN_CODENAME=bookworm\n",
     codenames("virginia", "noble", "bookworm")},
    {"empty_text", "", release()},
    {"binary_junk_line_skipped", std::string_view("\0\xff=\x01\nID=x\n", 10), release("x")},
};

class ParseTable : public testing::TestWithParam<ParseRow> {};

TEST_P(ParseTable, Parses) { EXPECT_EQ(parse_os_release(GetParam().text), GetParam().expected); }

// The lambda replaces gtest's numbering with the row name, so a failure reads
// Rows/ParseTable.Parses/crlf_line_ends and can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Rows, ParseTable, testing::ValuesIn(kParseRows),
                         [](const testing::TestParamInfo<ParseRow>& param_info) { return std::string(param_info.param.name); });

TEST(Parse, TextWithNulBytesStopsNowhere) {
  // The length is given because the constructor would otherwise stop at the NUL after "ID=". The
  // text is 20 bytes: 6 in the first line and 14 in the second.
  const std::string text("ID=\0x\nVERSION_ID=12\n", 20);
  // Checks just that the line after the NUL is still read, and leaves open what id becomes.
  EXPECT_EQ(parse_os_release(text).version_id, "12");
}

// --- the distribution of real os-release files -------------------------------------------

struct DistributionRow {
  // Also the suffix of the test name, so it must be unique and free of dots and dashes: 22.04 is
  // written 22_04.
  const char* name;
  const char* text;  // the fields that matter, as the distribution writes them
  // Holds the family together with the t64 flag, so a row fails if either is wrong.
  Distribution expected;
};

void PrintTo(const DistributionRow& row, std::ostream* os) { *os << row.name; }

// The second member says whether packages have Debian's t64 names. Debian 12 and Ubuntu 23.10 are
// the last releases in the table without them.
constexpr Distribution kDebianOld{Family::kDebian, false};
constexpr Distribution kDebianT64{Family::kDebian, true};
constexpr Distribution kFedora{Family::kFedora, false};
constexpr Distribution kOpenSuse{Family::kOpenSuse, false};
constexpr Distribution kArch{Family::kArch, false};
constexpr Distribution kUnknown{Family::kUnknown, false};

// For Debian and Ubuntu the release decides: 12 and 23.10 give the old names, 13 and 24.04 the t64
// ones. A derivative's own VERSION_ID says nothing about its base, so its codename counts: Mint
// 21.3 with UBUNTU_CODENAME=jammy is old, Mint 22 with noble is t64, and LMDE 6 is old through
// DEBIAN_CODENAME=bookworm. Where nothing names an old release, as in Debian sid, Kali or a
// derivative without a codename, the t64 names are expected.
const DistributionRow kDistributionRows[] = {
    {"debian_11", "ID=debian\nVERSION_ID=\"11\"\nVERSION_CODENAME=bullseye\n", kDebianOld},
    {"debian_12", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                  "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
     kDebianOld},
    {"debian_13", "ID=debian\nVERSION_ID=\"13\"\nVERSION_CODENAME=trixie\n", kDebianT64},
    {"debian_14", "ID=debian\nVERSION_ID=\"14\"\nVERSION_CODENAME=forky\n", kDebianT64},
    {"debian_testing_has_no_version", "ID=debian\nVERSION_CODENAME=forky\n", kDebianT64},
    {"debian_sid", "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n", kDebianT64},
    {"ubuntu_22_04", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\nUBUNTU_CODENAME=jammy\n",
     kDebianOld},
    {"ubuntu_23_10", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"23.10\"\nVERSION_CODENAME=mantic\n", kDebianOld},
    {"ubuntu_24_04", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"24.04\"\nVERSION_CODENAME=noble\nUBUNTU_CODENAME=noble\n",
     kDebianT64},
    {"ubuntu_25_04", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"25.04\"\nVERSION_CODENAME=plucky\n", kDebianT64},
    {"mint_21_on_jammy", "NAME=\"Linux Mint\"\nVERSION_ID=\"21.3\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n"
                         "VERSION_CODENAME=virginia\nUBUNTU_CODENAME=jammy\n",
     kDebianOld},
    {"mint_22_on_noble", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"22\"\nVERSION_CODENAME=wilma\n"
                         "UBUNTU_CODENAME=noble\n",
     kDebianT64},
    {"pop_22_04", "ID=pop\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"22.04\"\nUBUNTU_CODENAME=jammy\n", kDebianOld},
    {"lmde_6_on_bookworm", "ID=linuxmint\nID_LIKE=debian\nVERSION_ID=\"6\"\nVERSION_CODENAME=faye\n"
                           "DEBIAN_CODENAME=bookworm\n",
     kDebianOld},
    {"kali_rolling", "ID=kali\nID_LIKE=debian\nVERSION_ID=\"2024.2\"\nVERSION_CODENAME=kali-rolling\n", kDebianT64},
    {"derivative_without_codename", "ID=somedeb\nID_LIKE=debian\nVERSION_ID=\"3\"\n", kDebianT64},
    {"fedora_40", "NAME=\"Fedora Linux\"\nVERSION_ID=40\nID=fedora\nVERSION_CODENAME=\"\"\n", kFedora},
    {"rocky_9", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.4\"\n", kFedora},
    {"centos_stream", "ID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"10\"\n", kFedora},
    {"rhel_9", "ID=\"rhel\"\nID_LIKE=\"fedora\"\nVERSION_ID=\"9.4\"\n", kFedora},
    {"opensuse_tumbleweed", "NAME=\"openSUSE Tumbleweed\"\nID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n"
                            "VERSION_ID=\"20240601\"\n",
     kOpenSuse},
    {"opensuse_leap", "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\nVERSION_ID=\"15.6\"\n", kOpenSuse},
    {"sles", "ID=\"sles\"\nID_LIKE=\"suse\"\nVERSION_ID=\"15.6\"\n", kOpenSuse},
    {"arch", "NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n", kArch},
    {"manjaro", "ID=manjaro\nID_LIKE=arch\n", kArch},
    {"endeavouros", "ID=\"endeavouros\"\nID_LIKE=\"arch\"\n", kArch},
    {"first_known_of_id_like_counts", "ID=hybrid\nID_LIKE=\"nothing arch debian\"\n", kArch},
    {"id_before_id_like", "ID=fedora\nID_LIKE=debian\n", kFedora},
    {"gentoo", "NAME=Gentoo\nID=gentoo\n", kUnknown},
    {"nixos", "ID=nixos\nVERSION_ID=\"24.05\"\n", kUnknown},
    {"no_file", "", kUnknown},
};

class DistributionTable : public testing::TestWithParam<DistributionRow> {};

TEST_P(DistributionTable, Distribution) {
  // Runs the parser and the classification together, so a parsing fault shows up here too. ID is
  // tried before ID_LIKE: fedora with ID_LIKE=debian stays Fedora. In ID_LIKE the first known word
  // wins, so "nothing arch debian" gives Arch. Empty text, as for a missing file, gives kUnknown.
  EXPECT_EQ(distribution_of(parse_os_release(GetParam().text)), GetParam().expected);
}

// ValuesIn takes its own copy of the rows when the suite is instantiated, so a new row in the
// table becomes a new test with no further change here.
INSTANTIATE_TEST_SUITE_P(Rows, DistributionTable, testing::ValuesIn(kDistributionRows),
                         [](const testing::TestParamInfo<DistributionRow>& param_info) {
                           // gtest wants a std::string from the name generator, hence the
                           // conversion.
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace corvellan::host
