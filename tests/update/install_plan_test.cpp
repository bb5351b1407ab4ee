// SPDX-License-Identifier: MIT
// Display-free tests of the installation's and the bodies' pure cores: format
// recognition and dispatch, staging names and locations, the archive member rule, the
// programs a package installation runs, the password read from a prompt, Content-Length
// and the package buffer; and which bounds the check and the download ask for.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "update/body.h"
#include "update/errors.h"
#include "update/install_plan.h"
#include "update/updater.h"

namespace corvellan::update {
namespace {

// Makes a body of exactly size bytes: a shorter prefix is padded with 'x', a longer one is cut.
std::string bytes(std::string_view prefix, size_t size) {
  std::string out(prefix);
  out.resize(size, 'x');
  return out;
}

// The prefix is 21 bytes long, 8 for the ar magic and 13 for the member name, so nothing is padded
// and dropping one byte already breaks the name.
const std::string kDeb = bytes("!<arch>\ndebian-binary", 21);
// 4 bytes of magic and 93 of filler. The length matters as well: the table rejects the same start
// at 96 bytes.
const std::string kRpm = bytes("\xED\xAB\xEE\xDB", 97);
const std::string kGzip = bytes("\x1F\x8B\x08", 3);
// The literal is split because a hex escape takes in every hex digit that follows, so the E of ELF
// would become part of the number.
const std::string kElf = bytes("\x7F" "ELF", 53);

// --- formats and dispatch --------------------------------------------------------------

struct FormatCase {
  const char* name;
  std::string bytes;
  PackageFormat format;
};
class Formats : public testing::TestWithParam<FormatCase> {};
TEST_P(Formats, RecognisedByFirstBytes) { EXPECT_EQ(package_format(GetParam().bytes), GetParam().format); }
// Each known format appears at the shortest length accepted and again one byte shorter: 21 and 20
// for deb, 97 and 96 for rpm, 3 and 2 for gzip, 53 and 52 for ELF. The third gzip byte must be 8,
// the deflate method, so 9 is refused. An ar archive needs the Debian member name as well as the
// magic.
INSTANTIATE_TEST_SUITE_P(
    Table, Formats,
    testing::Values(FormatCase{"deb", kDeb, PackageFormat::kDebian},
                    FormatCase{"deb_20_bytes", kDeb.substr(0, 20), PackageFormat::kUnknown},
                    FormatCase{"ar_not_debian", bytes("!<arch>\nother-binary", 40), PackageFormat::kUnknown},
                    FormatCase{"rpm", kRpm, PackageFormat::kRpm},
                    FormatCase{"rpm_96_bytes", kRpm.substr(0, 96), PackageFormat::kUnknown},
                    FormatCase{"gzip", kGzip, PackageFormat::kGzipTar},
                    FormatCase{"gzip_2_bytes", kGzip.substr(0, 2), PackageFormat::kUnknown},
                    FormatCase{"gzip_not_deflate", bytes("\x1F\x8B\x09", 30), PackageFormat::kUnknown},
                    FormatCase{"elf", kElf, PackageFormat::kElf},
                    FormatCase{"elf_52_bytes", kElf.substr(0, 52), PackageFormat::kUnknown},
                    FormatCase{"zip", bytes("PK\x03\x04", 100), PackageFormat::kUnknown},
                    FormatCase{"empty", "", PackageFormat::kUnknown}),
    [](const auto& row) { return std::string(row.param.name); });

struct DispatchCase {
  const char* name;
  BundleType bundle;
  std::string bytes;
  std::string outcome;  // "archive", "elf", "dpkg -i deb", "rpm -U rpm" or the error
};
// Flattens a plan or its error into one string, so a table row can state either. A package plan
// shows its installer, flag and extension, as in "dpkg -i deb".
std::string outcome(const Result<InstallPlan>& plan) {
  if (!plan) return plan.error();
  switch (plan->kind) {
    case InstallKind::kReplaceFromArchive: return "archive";
    case InstallKind::kReplaceWithElf: return "elf";
    case InstallKind::kPackage: return plan->installer + " " + plan->flag + " " + plan->extension;
  }
  // Reached just for a value outside the three kinds. With no default in the switch, a compiler
  // that checks enum switches can point out a newly added kind.
  return "?";
}
const std::string kInvalid(errors::kInvalidBinaryFormat);
class Dispatch : public testing::TestWithParam<DispatchCase> {};
TEST_P(Dispatch, ByBundleType) { EXPECT_EQ(outcome(plan_install(GetParam().bundle, GetParam().bytes)), GetParam().outcome); }
// A deb or rpm installation takes its own package format and refuses the others, even a valid ELF.
// The other bundle types listed, kUnknown and kMsi among them, take a gzip archive or an ELF file.
// A body too short to be recognised is refused like a foreign one.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    testing::Values(DispatchCase{"deb_package", BundleType::kDeb, kDeb, "dpkg -i deb"},
                    DispatchCase{"rpm_for_a_deb_install", BundleType::kDeb, kRpm, kInvalid},
                    DispatchCase{"elf_for_a_deb_install", BundleType::kDeb, kElf, kInvalid},
                    DispatchCase{"rpm_package", BundleType::kRpm, kRpm, "rpm -U rpm"},
                    DispatchCase{"deb_for_an_rpm_install", BundleType::kRpm, kDeb, kInvalid},
                    DispatchCase{"appimage_archive", BundleType::kAppImage, kGzip, "archive"},
                    DispatchCase{"appimage_elf", BundleType::kAppImage, kElf, "elf"},
                    DispatchCase{"appimage_zip", BundleType::kAppImage, bytes("PK\x03\x04", 100), kInvalid},
                    DispatchCase{"appimage_short_elf", BundleType::kAppImage, kElf.substr(0, 52), kInvalid},
                    DispatchCase{"appimage_deb", BundleType::kAppImage, kDeb, kInvalid},
                    DispatchCase{"unknown_elf", BundleType::kUnknown, kElf, "elf"},
                    DispatchCase{"msi_archive", BundleType::kMsi, kGzip, "archive"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- staging -------------------------------------------------------------------------

TEST(Staging, NamesAndPrefixes) {
  EXPECT_EQ(replacement_staging_prefix(), "corvellan_current_app");
  EXPECT_EQ(package_staging_prefix("deb"), "corvellan_deb_update");
  EXPECT_EQ(package_staging_prefix("rpm"), "corvellan_rpm_update");
  EXPECT_EQ(package_file_name("rpm"), "package.rpm");
  EXPECT_EQ(kBackupFileName, "current_app.AppImage");
  // Each byte picks a character by its remainder modulo 62 from A-Z, a-z, 0-9. The six values are
  // the first and last index of each range.
  EXPECT_EQ(staging_name("p_", {0, 25, 26, 51, 52, 61}), "p_AZaz09");
  // Values past the alphabet wrap around: 62 and 124 give 0, which is A, and 255 - 4 * 62 = 7
  // gives H.
  EXPECT_EQ(staging_name("p_", {62, 255, 124, 0, 0, 0}), "p_AHAAAA");
  // Every byte value gives a character of the alphabet.
  std::set<char> seen;
  // Counts in an int, since an 8-bit counter would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    const std::string name = staging_name("", {byte, byte, byte, byte, byte, byte});
    ASSERT_EQ(name.size(), 6u);
    seen.insert(name[0]);
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(name[0]))) << b;
  }
  // 26 + 26 + 10 characters, so every one of them can be reached.
  EXPECT_EQ(seen.size(), 62u);
}

struct LocationCase {
  const char* name;
  // In order: temporary directory, cache home, home, installed file, working directory. The first
  // three may be absent.
  LocationInputs inputs;
  std::vector<std::string> expected;
};
class Locations : public testing::TestWithParam<LocationCase> {};
TEST_P(Locations, InOrder) { EXPECT_EQ(candidate_locations(GetParam().inputs), GetParam().expected); }
// The order is temporary directory, cache, then the directory of the installed file. A missing
// temporary directory becomes /tmp, and a relative one is joined to the working directory. A
// relative cache home is ignored in favour of .cache under home, while a relative home is joined:
// "h" gives /w/h/.cache. With neither cache home nor home the cache entry is dropped, as is the
// last entry when the file is "/" and has no parent. The "/w/" row shows that joining adds no
// second slash.
INSTANTIATE_TEST_SUITE_P(
    Table, Locations,
    testing::Values(
        LocationCase{"all_set", {"/t", "/c", "/h", "/opt/app/x.AppImage", "/w"}, {"/t", "/c", "/opt/app"}},
        LocationCase{"no_tmpdir", {std::nullopt, "/c", "/h", "/opt/x.AppImage", "/w"}, {"/tmp", "/c", "/opt"}},
        LocationCase{"relative_cache_uses_home", {"/t", "cache", "/h", "/x/y", "/w"}, {"/t", "/h/.cache", "/x"}},
        LocationCase{"no_cache_home", {"/t", std::nullopt, "/h", "/x/y", "/w"}, {"/t", "/h/.cache", "/x"}},
        LocationCase{"no_cache_at_all", {"/t", std::nullopt, std::nullopt, "/x/y", "/w"}, {"/t", "/x"}},
        LocationCase{"relative_tmpdir", {"tmp", "/c", "/h", "/x/y", "/w"}, {"/w/tmp", "/c", "/x"}},
        LocationCase{"relative_home", {"/t", std::nullopt, "h", "/x/y", "/w"}, {"/t", "/w/h/.cache", "/x"}},
        LocationCase{"file_in_root", {"/t", "/c", "/h", "/app.AppImage", "/w"}, {"/t", "/c", "/"}},
        LocationCase{"bare_file_name", {"/t", "/c", "/h", "app.AppImage", "/w"}, {"/t", "/c", "/w"}},
        LocationCase{"relative_file", {"/t", "/c", "/h", "bin/app", "/w/"}, {"/t", "/c", "/w/bin"}},
        LocationCase{"root_has_no_parent", {"/t", "/c", "/h", "/", "/w"}, {"/t", "/c"}}),
    [](const auto& row) { return std::string(row.param.name); });

// --- archives ------------------------------------------------------------------------

TEST(ArchiveMembers, OnlyTheExactExtensionCounts) {
  // The last path component decides, and it needs a name before the extension. ".hidden.AppImage"
  // has one, while ".AppImage" is a hidden file without an extension.
  for (const char* yes : {"a.AppImage", "dir/corvellan-0.5.0.AppImage", "./x.y.AppImage", "d/.hidden.AppImage"})
    EXPECT_TRUE(has_appimage_extension(yes)) << yes;
  // The comparison is case-sensitive, and an extension on a directory does not count for the file
  // inside it.
  for (const char* no : {"a.appimage", "a.APPIMAGE", ".AppImage", "dir/.AppImage", "AppImage", "a.AppImage.gz",
                         "dir.AppImage/file", "", "a.AppImag"})
    EXPECT_FALSE(has_appimage_extension(no)) << no;
  // Keeps the low nine bits: the file type in 0100755 goes, and so does the set-user-ID bit in
  // 04751, so an archive cannot pass that bit on to the installed file.
  EXPECT_EQ(permission_bits(0100755), 0755u);
  EXPECT_EQ(permission_bits(04751), 0751u);
}

// --- package installation ----------------------------------------------------------

TEST(PackageCommands, ArgumentVectors) {
  const InstallPlan deb{InstallKind::kPackage, "dpkg", "-i", "deb"};
  const InstallPlan rpm{InstallKind::kPackage, "rpm", "-U", "rpm"};
  // Joins the arguments with a bar so that their boundaries show. A path with a space has to stay
  // one argument, which joining with spaces would hide.
  auto text = [](const Command& c) {
    std::string out = c.program;
    for (const auto& a : c.args) out += "|" + a;
    return out;
  };
  EXPECT_EQ(text(pkexec_command(deb, "/t/p d/package.deb")), "pkexec|dpkg|-i|/t/p d/package.deb");
  EXPECT_EQ(text(pkexec_command(rpm, "/f")), "pkexec|rpm|-U|/f");
  EXPECT_EQ(text(zenity_command()),
            "zenity|--password|--title=Authentication Required|--text=Enter your password to install the update:");
  EXPECT_EQ(text(kdialog_command()), "kdialog|--password|Enter your password to install the update:");
  // -A tells sudo to get the password from an askpass helper. Without it, in the next case, sudo
  // asks for the password itself.
  EXPECT_EQ(text(sudo_command(deb, "/f", SudoPassword::kFromAskpassHelper)), "sudo|-A|dpkg|-i|/f");
  EXPECT_EQ(text(sudo_command(rpm, "/f", SudoPassword::kAskedBySudo)), "sudo|rpm|-U|/f");
}

TEST(PackageCommands, PasswordFromOutput) {
  // The line feed the prompt program prints is not part of the password. White space is trimmed at
  // both ends and kept inside, as "two words" shows.
  EXPECT_EQ(password_from_output("secret\n"), "secret");
  EXPECT_EQ(password_from_output(" \t two words \r\n"), "two words");
  // U+00A0 and U+3000 take two and three bytes, so trimming has to work on characters rather than
  // bytes.
  EXPECT_EQ(password_from_output("\xC2\xA0nbsp\xE3\x80\x80"), "nbsp");  // Unicode white space
  EXPECT_EQ(password_from_output("caf\xC3\xA9\n"), "caf\xC3\xA9");
  EXPECT_EQ(password_from_output("bad\xFF\n"), "bad\xEF\xBF\xBD");  // invalid UTF-8 replaced
  // Output of nothing but white space gives an empty password, the same as no output.
  EXPECT_EQ(password_from_output("\n\n"), "");
  EXPECT_EQ(password_from_output(""), "");
}

// --- bodies --------------------------------------------------------------------------

TEST(Bodies, ContentLength) {
  // White space around the value, line end included, is dropped before the digits are read.
  EXPECT_EQ(content_length(" 1234\r\n"), 1234u);
  EXPECT_EQ(content_length("0"), 0u);
  // Above the signed 64-bit maximum but within the unsigned one. The value with one more nine, in
  // the list below, overflows and has to give no length rather than a wrapped one.
  EXPECT_EQ(content_length("9999999999999999999"), 9999999999999999999u);
  for (const char* bad : {"", " ", "-1", "12a", "1 2", "+5", "0x10", "99999999999999999999"})
    EXPECT_FALSE(content_length(bad).has_value()) << bad;
  EXPECT_EQ(body_too_large(kManifestBodyLimit), "response body larger than 4194304 bytes");
  // 1024 * 1024 * 1024 bytes, 256 times the manifest's limit of 4194304.
  EXPECT_EQ(kPackageBodyLimit, 1073741824u);
}

TEST(Bodies, BufferGrowsKeepingItsBytes) {
  ByteBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  std::string expected;
  // Piece lengths run from 1 to 977 and start over, 1435674 bytes in all, so the buffer has to
  // grow many times with uneven steps. The changing letter reveals a piece that was lost or moved.
  for (int i = 0; i < 3000; ++i) {
    const std::string piece(static_cast<size_t>(i % 977) + 1, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(buffer.append(piece.data(), piece.size()));
    expected += piece;
  }
  EXPECT_EQ(buffer.view(), expected);
  ByteBuffer moved(std::move(buffer));
  // A moved-from buffer has to be empty, which is more than the language asks of a moved-from
  // object.
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(moved.view(), expected);
  // Asking for three times the present size must leave the contents as they were.
  EXPECT_TRUE(moved.reserve(expected.size() * 3));
  EXPECT_EQ(moved.view(), expected);
  ByteBuffer assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.size(), expected.size());
  assigned.clear();
  EXPECT_EQ(assigned.view(), "");
  // A cleared buffer can be filled again.
  EXPECT_TRUE(assigned.append("x", 1));
  EXPECT_EQ(assigned.view(), "x");
  // More than the address space can hold is a refusal, not an exception.
  EXPECT_FALSE(assigned.reserve(static_cast<size_t>(-1)));
  // The size has to be refused before any byte is copied, since the source holds far fewer than it
  // claims.
  EXPECT_FALSE(assigned.append("y", static_cast<size_t>(-1)));
  // A refused reserve or append leaves the earlier contents in place.
  EXPECT_EQ(assigned.view(), "x");
}

// --- the bounds and transport rules the check and the download ask for ----------------

TEST(Requests, BoundsAndHttps) {
  UpdaterSettings settings;
  settings.endpoints = {"https://u.example/latest.json"};
  settings.pubkey = "K";
  auto updater = build_updater(settings, *semver::parse("0.4.0"), std::string("/opt/a.AppImage"),
                               BundleType::kAppImage);
  ASSERT_TRUE(updater);
  std::vector<HttpRequest> seen;
  // Stands in for the network: it records a copy of each request and answers 404. Both check and
  // download therefore fail, and what matters is the requests they made.
  const HttpGet get = [&](const HttpRequest& r) {
    seen.push_back(r);
    HttpResponse response;
    response.status = 404;
    response.status_text = "404 Not Found";
    return response;
  };
  EXPECT_EQ(check(*updater, get).error(), errors::kNoRelease);
  UpdateOffer offer;
  offer.download_url = "https://u.example/pkg";
  EXPECT_FALSE(download(*updater, offer, get));
  // Changed on the finished updater, so the next download has to read the flag from it at the time
  // of the call.
  updater->dangerous_insecure_transport_protocol = true;
  EXPECT_FALSE(download(*updater, offer, get));
  // Fatal, as the lines below index the list. One request per call also shows that a 404 is not
  // retried: index 0 is the check, 1 the first download, 2 the download with the flag set.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body_limit, kManifestBodyLimit);
  EXPECT_TRUE(seen[0].https_only);
  EXPECT_EQ(seen[1].body_limit, kPackageBodyLimit);
  EXPECT_TRUE(seen[1].https_only);
  // The flag lifts the https rule for the package download too, not just for the endpoints.
  EXPECT_FALSE(seen[2].https_only);
}

}  // namespace
}  // namespace corvellan::update
