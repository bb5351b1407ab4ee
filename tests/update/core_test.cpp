// SPDX-License-Identifier: MIT
// Display-free tests of the update feed's pure cores: Base64,
// settings, manifest reading, templating, the version decision and platform keys, the
// update helper's report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/base64.h"
#include "update/errors.h"
#include "update/manifest.h"
#include "update/report.h"
#include "common/semver.h"
#include "update/settings.h"
#include "update/updater.h"

namespace corvellan::update {
namespace {

// Parses a version for the tests below. Text that does not parse records a non-fatal failure and
// yields a default Version, so the calling test goes on and may report follow-up mismatches that
// stem from this one.
semver::Version v(std::string_view text) {
  auto parsed = semver::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : semver::Version{};
}

// --- Base64 --------------------------------------------------------------------------

struct Base64Case {
  // Becomes the last part of the test's name, so it has to be unique in the table and hold just
  // letters, digits and underscores, as gtest requires.
  const char* name;
  const char* text;
  const char* expected;  // decoded bytes or the error text
  bool ok;
};
class Base64 : public testing::TestWithParam<Base64Case> {};
// One body covers both results: expected is compared with the decoded bytes or with the error
// text, and ok says which of the two the row means.
TEST_P(Base64, DecodesOrExplains) {
  auto decoded = base64_decode(GetParam().text);
  // Fatal, because once success and failure are mixed up the next comparison would set decoded
  // bytes against an error text.
  ASSERT_EQ(decoded.has_value(), GetParam().ok) << (decoded ? *decoded : decoded.error());
  EXPECT_EQ(decoded ? *decoded : decoded.error(), GetParam().expected);
  if (decoded) {
    // A row that decodes must also encode back to the same text, so good rows have to be written
    // in canonical form, with padding.
    EXPECT_EQ(base64_encode(*decoded), GetParam().text);
  }
}
// Errors give the symbol as a decimal byte value and its offset from 0: '*' is 42, and in
// "Zg==Zg==" the 'Z' (90) at offset 4 is the first symbol after the padding. The last row has
// correct padding but stray bits: 'h' stands for 33, binary 100001, and a single output byte uses
// just its top two bits, so the low four must be zero. 'g', 32 or 100000, meets that and "Zg=="
// decodes to "f".
INSTANTIATE_TEST_SUITE_P(Table, Base64,
                         testing::Values(Base64Case{"empty", "", "", true}, Base64Case{"two_pads", "Zg==", "f", true},
                                         Base64Case{"one_pad", "Zm8=", "fo", true},
                                         Base64Case{"no_pad", "Zm9v", "foo", true},
                                         Base64Case{"bad_symbol", "Zm9v*A==", "Invalid symbol 42, offset 4.", false},
                                         Base64Case{"symbol_after_pad", "Zg==Zg==", "Invalid symbol 90, offset 4.", false},
                                         Base64Case{"url_alphabet", "_w==", "Invalid symbol 95, offset 0.", false},
                                         Base64Case{"length", "Zm9vY", "Invalid input length: 5", false},
                                         Base64Case{"missing_pad", "Zg", "Invalid padding", false},
                                         Base64Case{"extra_pad", "Zm8==", "Invalid padding", false},
                                         Base64Case{"last_symbol", "Zh==", "Invalid last symbol 104, offset 1.", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- settings ------------------------------------------------------------------------

TEST(Settings, DefaultsHyphenatedFormsAndUnknownKeys) {
  // Holds keys the checks below never look at (active, dialog, windows). Loading has to succeed
  // with them present, so a configuration with extra keys does not stop the updater.
  const auto shipped = nlohmann::json::parse(R"({
    "endpoints": ["https://u.example/desktop/latest.json"], "pubkey": "KEY",
    "active": true, "dialog": false, "windows": {"installMode": "passive"}})");
  // Takes a pointer, since the settings may be absent altogether; the null case is checked at the
  // end of StartUpValidation.
  auto s = load_settings(&shipped);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->endpoints, std::vector<std::string>{"https://u.example/desktop/latest.json"});
  EXPECT_EQ(s->pubkey, "KEY");
  // None of these keys is in the JSON, so each flag has to default to false. A relaxation of the
  // transport, certificate, signature or version rules must be asked for explicitly.
  EXPECT_FALSE(s->dangerous_insecure_transport_protocol || s->dangerous_accept_invalid_certs ||
               s->dangerous_accept_invalid_hostnames || s->require_signed_version || s->allow_downgrades);

  // The hyphenated spelling of the five flags. All are set to true, the opposite of the default,
  // so a spelling that was not recognised would show up as false. The missing endpoints key is no
  // error here.
  const auto hyphenated = nlohmann::json::parse(R"({"pubkey": "K",
    "dangerous-insecure-transport-protocol": true, "dangerous-accept-invalid-certs": true,
    "dangerous-accept-invalid-hostnames": true, "require-signed-version": true, "allow-downgrades": true})");
  auto h = read_settings(hyphenated);
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(h->dangerous_insecure_transport_protocol && h->dangerous_accept_invalid_certs &&
              h->dangerous_accept_invalid_hostnames && h->require_signed_version && h->allow_downgrades);
  // The camelCase spelling sets the same field. Using both spellings in one object is a duplicate,
  // which StartUpValidation covers.
  auto camel = read_settings(nlohmann::json::parse(R"({"pubkey": "K", "allowDowngrades": true})"));
  ASSERT_TRUE(camel);
  EXPECT_TRUE(camel->allow_downgrades);
}

// Runs load_settings over whole configurations. Every endpoint counts, not just the first: the
// second row fails on its ftp address although an https one comes before it. The
// insecure-transport flag lifts the refusal for http. An empty endpoint list passes at this stage
// and is refused later by build_updater, as the Updater test shows.
TEST(Settings, StartUpValidation) {
  const struct {
    const char* json;
    // A plain C string, so the error constants handed over through data() must end in a null
    // character.
    const char* error;  // "" = valid
  } cases[] = {
      {R"({"endpoints": ["http://u.example/latest.json"], "pubkey": "K"})", errors::kInsecureEndpoint.data()},
      {R"({"endpoints": ["https://a.example/x", "ftp://b.example/x"], "pubkey": "K"})", errors::kInsecureEndpoint.data()},
      {R"({"endpoints": ["http://u.example/x"], "pubkey": "K", "dangerousInsecureTransportProtocol": true})", ""},
      {R"({"endpoints": ["https://u.example/x"]})", "missing field `pubkey`"},
      {R"({"endpoints": [], "pubkey": "K"})", ""},
      {R"({"pubkey": "K", "allowDowngrades": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"pubkey": "K", "allowDowngrades": true, "allow-downgrades": false})", "duplicate field `allowDowngrades`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Kept in a named variable because load_settings is given its address, which must stay valid
    // during the call.
    const auto json = nlohmann::json::parse(c.json);
    auto s = load_settings(&json);
    EXPECT_EQ(s ? "" : s.error(), c.error);
  }
  // No settings at all reads like an object without a pubkey, the one field that has no default.
  EXPECT_EQ(load_settings(nullptr).error(), "missing field `pubkey`");
  auto bad_url = read_settings(nlohmann::json::parse(R"({"endpoints": ["not a url"], "pubkey": "K"})"));
  ASSERT_FALSE(bad_url);
  // Compares just the start of the message, so the detail that follows it may change without
  // breaking the test.
  EXPECT_TRUE(bad_url.error().starts_with("invalid value: string \"not a url\", expected a URL")) << bad_url.error();
}

// --- manifest ------------------------------------------------------------------------

struct ManifestCase {
  const char* name;
  const char* json;
  const char* result;  // the version read, or the error text (prefix when ending in "…")
};
class ManifestRead : public testing::TestWithParam<ManifestCase> {};
// A manifest that reads is judged by its version printed back, so the rows also show
// normalisation: "vvv1.0.0-rc.1+7" loses its leading v's but keeps pre-release and build parts. A
// rejected one is judged by its error text.
TEST_P(ManifestRead, ReadsOrRejects) {
  auto m = read_manifest(nlohmann::json::parse(GetParam().json));
  std::string expected = GetParam().result;
  const std::string got = m ? m->version.to_string() : m.error();
  if (expected.ends_with("…")) {
    // The ellipsis takes three bytes in UTF-8, so its byte length is cut off rather than a single
    // char, which would leave a broken sequence in the prefix.
    expected.resize(expected.size() - std::string("…").size());
    EXPECT_TRUE(got.starts_with(expected)) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}
// A manifest with a platforms object needs no url or signature at the top level, and an empty
// platforms object still reads; without platforms both fields are required. The date rows accept a
// leap day, a leap second with a fraction, and a numeric offset. The row named pub_date_feb_30
// really holds 2023-02-29: 2023 is no leap year, so day 29 is out of range, reported at offset 10,
// right after the ten characters of the date.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRead,
    testing::Values(
        ManifestCase{"name_with_v", R"({"name": "v0.5.0", "url": "https://x.example/a", "signature": "s"})", "0.5.0"},
        ManifestCase{"many_vs", R"({"version": "vvv1.0.0-rc.1+7", "url": "https://x.example/a", "signature": "s"})",
                     "1.0.0-rc.1+7"},
        ManifestCase{"pub_date_z", R"({"version": "1.0.0", "pub_date": "2024-05-01T12:00:00Z", "url": "https://x.example/a", "signature": "s"})",
                     "1.0.0"},
        ManifestCase{"pub_date_offset", R"({"version": "1.0.0", "pub_date": "2024-02-29T23:59:60.5-07:30", "platforms": {}})",
                     "1.0.0"},
        ManifestCase{"pub_date_yesterday", R"({"version": "1.0.0", "pub_date": "yesterday", "platforms": {}})",
                     "invalid value for `pub_date`: invalid RFC 3339 date-time: expected 4-digit year at offset 0"},
        ManifestCase{"pub_date_no_offset", R"({"version": "1.0.0", "pub_date": "2024-05-01T12:00:00", "platforms": {}})",
                     "invalid value for `pub_date`: …"},
        ManifestCase{"pub_date_feb_30", R"({"version": "1.0.0", "pub_date": "2023-02-29T12:00:00Z", "platforms": {}})",
                     "invalid value for `pub_date`: invalid RFC 3339 date-time: day out of range at offset 10"},
        ManifestCase{"no_version", R"({"url": "https://x.example/a", "signature": "s"})", "missing field `version`"},
        ManifestCase{"bad_version", R"({"version": "v1.0", "platforms": {}})", "unexpected end of input…"},
        ManifestCase{"dynamic_no_url", R"({"version": "1.0.0", "signature": "s"})",
                     "the `url` field was not set on the updater response"},
        ManifestCase{"dynamic_no_signature", R"({"version": "1.0.0", "url": "https://x.example/a"})",
                     "the `signature` field was not set on the updater response"},
        ManifestCase{"platform_without_signature",
                     R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x.example/a"}}})",
                     "missing field `signature`"},
        ManifestCase{"not_an_object", R"([1, 2])", "invalid type: sequence…"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- templating, decision, platform keys ----------------------------------------------

TEST(Template, BothFormsAndTheVersionEncoded) {
  // The path spells the braces as %7B and %7D, the query uses them raw, and both must be filled
  // in. The plus sign of 1.0.0+5 becomes %2B, since a bare plus in a query is commonly read as a
  // space.
  EXPECT_EQ(template_endpoint("https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"
                              "?b={{bundle_type}}&v={{current_version}}&t={{target}}-{{arch}}",
                              v("1.0.0+5"), "linux", "x86_64", "appimage"),
            "https://u.example/linux/x86_64/1.0.0%2B5?b=appimage&v=1.0.0%2B5&t=linux-x86_64");
  // An endpoint without placeholders comes back unchanged.
  EXPECT_EQ(template_endpoint("https://u.example/desktop/latest.json", v("0.4.0"), "linux", "x86_64", "unknown"),
            "https://u.example/desktop/latest.json");
}

// The installed version is 0.4.0 in each row. 0.4.0-beta.1 is a pre-release and sorts below it, so
// it is offered just when any different version will do. 0.4.0+1 counts as newer, which means
// build metadata takes part in the ordering here although SemVer precedence ignores it. The equal
// version is refused under both rules.
TEST(Decision, NewerByDefaultDifferentWithDowngrades) {
  const struct {
    const char* announced;
    bool by_default;
    bool with_downgrades;
  } cases[] = {{"0.4.0", false, false},       {"0.4.0-beta.1", false, true}, {"0.3.9", false, true},
               {"0.4.1", true, true},         {"0.4.0+1", true, true},       {"1.0.0-alpha", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    EXPECT_EQ(should_offer(v("0.4.0"), v(c.announced), VersionDecision::kNewer), c.by_default);
    EXPECT_EQ(should_offer(v("0.4.0"), v(c.announced), VersionDecision::kDifferent), c.with_downgrades);
  }
}

// The keys run from specific to general, and select_release takes the first one the manifest has,
// so their order decides which package is chosen. An unknown bundle type leaves just the general
// key.
TEST(PlatformKeys, FromTheBundleType) {
  EXPECT_EQ(fallback_platform_keys("linux", "x86_64", BundleType::kAppImage),
            (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_EQ(fallback_platform_keys("linux", "x86_64", BundleType::kDeb),
            (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(fallback_platform_keys("linux", "x86_64", BundleType::kUnknown), (std::vector<std::string>{"linux-x86_64"}));

  // Has a general and an rpm entry but none for AppImage, so the lookups below reach the fallback,
  // the exact match and the failure.
  auto m = read_manifest(nlohmann::json::parse(R"({"version": "1.0.0", "platforms": {
      "linux-x86_64": {"url": "https://x.example/generic", "signature": "g"},
      "linux-x86_64-rpm": {"url": "https://x.example/rpm", "signature": "r"}}})"));
  ASSERT_TRUE(m);
  auto picked = select_release(*m, fallback_platform_keys("linux", "x86_64", BundleType::kAppImage));
  ASSERT_TRUE(picked);
  // The AppImage key is missing, so the second key matches. The key found is returned along with
  // the release.
  EXPECT_EQ(picked->first, "linux-x86_64");
  EXPECT_EQ(picked->second.url, "https://x.example/generic");
  picked = select_release(*m, fallback_platform_keys("linux", "x86_64", BundleType::kRpm));
  ASSERT_TRUE(picked);
  // The rpm key matches first and the general entry, signature "g", is passed over.
  EXPECT_EQ(picked->second.signature, "r");
  auto none = select_release(*m, fallback_platform_keys("linux", "aarch64", BundleType::kAppImage));
  ASSERT_FALSE(none);
  // Neither key exists for aarch64. The error lists the keys tried, in the order they were tried.
  EXPECT_EQ(none.error(),
            "None of the fallback platforms `[\"linux-aarch64-appimage\", \"linux-aarch64\"]` were found in the "
            "response `platforms` object");
}

// Adds what is missing step by step: first no endpoints, then an installed file that could not be
// found, then a complete set. The file comes in as a Result, and its error text is passed on
// unchanged.
TEST(Updater, BuildNeedsEndpointsAndAnInstalledFile) {
  UpdaterSettings s;
  s.pubkey = "K";
  EXPECT_EQ(build_updater(s, v("0.4.0"), std::string("/app"), BundleType::kAppImage).error(), errors::kNoEndpoints);
  s.endpoints = {"https://u.example/x"};
  EXPECT_EQ(build_updater(s, v("0.4.0"), Result<std::string>(unexpected("No such file or directory")),
                          BundleType::kAppImage)
                .error(),
            "No such file or directory");
  s.allow_downgrades = true;
  auto u = build_updater(s, v("0.4.0"), std::string("/app"), BundleType::kAppImage);
  ASSERT_TRUE(u);
  // allow_downgrades is not kept as a flag to test later but turned into the decision that
  // should_offer takes.
  EXPECT_EQ(u->decision, VersionDecision::kDifferent);
  EXPECT_EQ(u->target, "linux");
  EXPECT_EQ(u->installed_file, "/app");
}

// --- the update helper's report ------------------------------------------------------

TEST(Report, EveryOutcomeRoundTrips) {
  // 10050 bytes, which report_line has to shorten to stay within kReportLimit.
  const std::string long_error = "error sending request for url (https://u.example/" + std::string(10000, 'a') + ")";
  const struct {
    const char* name;
    // Has three states: a version that was installed, an empty optional when there was nothing to
    // install, and an error.
    CycleOutcome outcome;
    std::string line;  // "" when only the bound is checked
  } cases[] = {
      {"installed", std::optional<std::string>("0.5.0"), "{\"installed\":\"0.5.0\"}\n"},
      {"none", std::optional<std::string>(), "{\"none\":true}\n"},
      {"error with quotes and a line feed", unexpected("bad \"x\"\nnext"), "{\"error\":\"bad \\\"x\\\"\\nnext\"}\n"},
      {"long error", unexpected(long_error), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = report_line(c.outcome);
    if (!c.line.empty()) {
      EXPECT_EQ(line, c.line);
    }
    // The limit covers the whole line, with JSON escapes and line feed, and holds for every
    // outcome.
    EXPECT_LE(line.size(), kReportLimit);
    auto read = read_report(line);
    // Two layers are nested: the outer result says whether the text was a report at all, the inner
    // one is the outcome it carried. An error the helper reported is therefore still a successful
    // read.
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->has_value(), c.outcome.has_value());
    // The first test rules out an error, the second an empty optional; just then is there a
    // version to compare.
    if (c.outcome && *c.outcome) {
      EXPECT_EQ(**read, *c.outcome);
    } else if (c.outcome) {
      EXPECT_FALSE(**read);
    } else if (c.outcome.error() != long_error) {
      // The long error is left out because it comes back shortened; the checks after the loop
      // cover it.
      EXPECT_EQ(read->error(), c.outcome.error());
    }
  }
  // Cut short: its start kept, "…" at the end.
  auto cut = read_report(report_line(unexpected(long_error)));
  ASSERT_TRUE(cut);
  ASSERT_FALSE(*cut);
  // The first 40 characters end within the address, ahead of the run of a's, so the useful start
  // of the message is what survives.
  EXPECT_EQ(cut->error().substr(0, 40), long_error.substr(0, 40));
  EXPECT_TRUE(cut->error().ends_with("…"));
  // Bytes that are not UTF-8 (quoted from the feed) are replaced, never thrown over.
  auto replaced = read_report(report_line(unexpected("bad \xff byte")));
  ASSERT_TRUE(replaced);
  // The three bytes are U+FFFD, the replacement character, standing in for the single byte 0xFF;
  // the text around it is kept.
  EXPECT_EQ(replaced->error(), "bad \xef\xbf\xbd byte");
}

// The reader accepts exactly one complete line holding one known key with a value of the right
// kind. The line feed proves that the writer got to the end. Empty output has its own error, so a
// helper that said nothing can be told from one that wrote something unusable.
TEST(Report, AnythingElseIsNoReport) {
  const struct {
    const char* output;
    const char* error;
  } cases[] = {
      {"", "no outcome"},
      {"{\"none\":true}", "a malformed outcome"},  // no line feed: cut short
      {"{\"none\":true}\n{\"none\":true}\n", "a malformed outcome"},
      {"{\"none\":false}\n", "a malformed outcome"},
      {"{\"installed\":5}\n", "a malformed outcome"},
      {"{\"installed\":\"0.5.0\",\"none\":true}\n", "a malformed outcome"},
      {"[\"0.5.0\"]\n", "a malformed outcome"},
      {"installed 0.5.0\n", "a malformed outcome"},
  };
  for (const auto& c : cases) {
    auto read = read_report(c.output);
    ASSERT_FALSE(read) << c.output;
    EXPECT_EQ(read.error(), c.error) << c.output;
  }
}

}  // namespace
}  // namespace corvellan::update
