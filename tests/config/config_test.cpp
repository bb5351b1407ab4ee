// SPDX-License-Identifier: MIT
#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/bundle_type.h"
#include "config/checks.h"
#include "update/base64.h"
#include "url/url.h"

namespace corvellan::config {
namespace {

// Holds the built-in configuration against the files in the source tree and checks what it gives
// to plugins, the window icon, the embedded page and the bundle type. The file comparisons read
// the desktop entry, the metainfo and index.html from under CORVELLAN_SOURCE_DIR, so they need the
// source tree at run time. read_file returns an empty string when the file cannot be opened, and
// its callers therefore assert that the text is not empty before they search it. The updater test
// unpacks the public key in two Base64 layers, and each size is asserted before the content is
// used.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The configuration and the files installed beside the shell name the product alike:
// the desktop entry (named after the identifier) and the AppStream metainfo.
TEST(Config, AgreesWithTheDesktopEntryAndMetainfo) {
  const Config& c = app_config();
  const PackageInfo& p = package_info();
  EXPECT_EQ(p.display_name, c.product_name);
  // Versions are compared as parsed values. The result is dereferenced directly, so c.version must
  // satisfy the grammar.
  EXPECT_EQ(p.version, *semver::parse(c.version));

  const std::string data = CORVELLAN_SOURCE_DIR "/data/" + std::string(c.identifier);
  const std::string entry = read_file(data + ".desktop");
  ASSERT_FALSE(entry.empty()) << "no desktop entry named after the identifier";
  // The line breaks on both sides pin a whole line: a key such as GenericName, or a longer value
  // that merely begins with the product name, does not match.
  EXPECT_NE(entry.find("\nName=" + std::string(c.product_name) + "\n"), std::string::npos);
  EXPECT_NE(entry.find("\nComment=" + std::string(p.package_description) + "\n"), std::string::npos);
  EXPECT_NE(entry.find("\nStartupWMClass=" + std::string(c.identifier) + "\n"), std::string::npos);
  const std::string metainfo = read_file(data + ".metainfo.xml");
  ASSERT_FALSE(metainfo.empty()) << "no metainfo named after the identifier";
  // There is no closing tag in the pattern, so an ID that continues after the identifier matches
  // too.
  EXPECT_NE(metainfo.find("<id>" + std::string(c.identifier)), std::string::npos);
  EXPECT_NE(metainfo.find("<name>" + std::string(c.product_name) + "</name>"), std::string::npos);
  EXPECT_NE(metainfo.find("<summary>" + std::string(p.package_description) + "</summary>"), std::string::npos);
  EXPECT_NE(metainfo.find("<developer_name>" + std::string(p.package_authors) + "</developer_name>"), std::string::npos);
}

TEST(PluginSettings, DeepLinkHasExactlyTheOneLowerCaseScheme) {
  auto s = app_config().plugin_settings("deep-link");
  ASSERT_TRUE(s.has_value());
  // JSON values compare by content, so an extra key or a second scheme fails the test just as a
  // missing one does.
  EXPECT_EQ(*s, nlohmann::json::parse(R"({"desktop":{"schemes":["corvellan"]}})"));
}

TEST(PluginSettings, UpdaterHasOneHttpsEndpointAndAMinisignPublicKeyFile) {
  auto s = app_config().plugin_settings("updater");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->is_object());
  EXPECT_EQ(s->size(), 2u) << "only endpoints and pubkey; every other option keeps its default";
  // Must stop the test here, because the next step indexes the first endpoint.
  ASSERT_EQ(s->at("endpoints").size(), 1u);
  auto endpoint = url::parse(s->at("endpoints")[0].get<std::string>());
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->scheme(), "https");
  EXPECT_EQ(endpoint->pathname(), "/desktop/latest.json");

  const std::string pubkey = s->at("pubkey").get<std::string>();
  // 152 Base64 characters hold 112 to 114 bytes, which is the whole key file with both its lines.
  EXPECT_EQ(pubkey.size(), 152u);
  // The whole public-key file: a comment line naming the key ID, then "Ed" + key ID +
  // 32-byte key, Base64 (42 bytes -> 56 characters).
  const auto file = update::base64_decode(pubkey);
  ASSERT_TRUE(file) << file.error();
  std::istringstream lines(*file);
  std::string comment, key;
  std::getline(lines, comment);
  // getline drops the line feed but would keep a carriage return, which would make the key 57
  // characters long and fail the size check.
  std::getline(lines, key);
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  ASSERT_EQ(key.size(), 56u);
  // The second Base64 layer: the file was encoded as a whole, and its key line is itself Base64.
  const auto raw = update::base64_decode(key);
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_EQ(raw->size(), 42u);
  EXPECT_EQ(raw->substr(0, 2), "Ed");
}

// Names are matched exactly: a capital letter ("Deep-link") or a trailing space ("updater ") finds
// no entry.
TEST(PluginSettings, ComponentsWithoutAnEntryGetNothing) {
  for (const char* name : {"single-instance", "dialog", "process", "opener", "", "Deep-link", "updater "})
    EXPECT_FALSE(app_config().plugin_settings(name).has_value()) << name;
}

TEST(WindowIcon, ThirtyTwoSquareDarkGreyStarWithHollowCentre) {
  const Icon& icon = app_config().default_window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 x 32 pixels of four bytes, 4096 in all. The loop and the alpha lookups below index without
  // bounds checks and rely on this.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  int opaque = 0;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    const auto a = icon.rgba[i + 3];
    // The colour of a fully transparent pixel cannot be seen, so it is not compared.
    if (a == 0) continue;
    ++opaque;
    EXPECT_EQ(icon.rgba[i], 60);
    EXPECT_EQ(icon.rgba[i + 1], 59);
    EXPECT_EQ(icon.rgba[i + 2], 60);
  }
  // Without a minimum, an entirely transparent icon would pass the loop above, since no colour
  // would have been compared.
  EXPECT_GT(opaque, 100);
  // Pixels are stored row by row, with alpha as the fourth byte: (16, 21) is pixel 21 * 32 + 16 =
  // 688, so its alpha is at 688 * 4 + 3 = 2755.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(16, 16), 0) << "hollow centre";
  EXPECT_EQ(alpha(0, 0), 0) << "transparent ground";
  EXPECT_EQ(alpha(16, 21), 255) << "the ring below the centre";
}

TEST(EmbeddedPages, AnswersIndexHtmlOnly) {
  auto page = embedded_asset("/index.html");
  ASSERT_TRUE(page.has_value());
  std::ifstream in(CORVELLAN_SOURCE_DIR "/src/config/dist/index.html", std::ios::binary);
  std::stringstream original;
  original << in.rdbuf();
  // The embedded page must equal its source byte for byte, hence the binary mode when reading,
  // which prevents line-end conversion.
  EXPECT_EQ(page->body, original.str());
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_NE(page->body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page->body.find("<title>Corvellan</title>"), std::string::npos);
  for (const char* key : {"/", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", ""})
    EXPECT_FALSE(embedded_asset(key).has_value()) << key;
}

// The compile-time check of JSON texts, run here at run time on tables of cases.
TEST(Checks, JsonTexts) {
  for (const char* ok : {R"({"a":[1,-2.5e3,true,false,null,"x\u00e9\n"]})", "[]", "{}", " 0 ", R"("")"})
    EXPECT_TRUE(checks::is_json(ok)) << ok;
  // "\"a\x01\"" is an ordinary literal, so it contains the control byte itself, which JSON forbids
  // inside a string.
  for (const char* bad : {"", "{", R"({"a":})", "[1,]", R"({'a':1})", "01", "[1] x", "\"a\x01\"",
                          R"({"pubkey":"a"b"})", "tru", R"("\x")"})
    EXPECT_FALSE(checks::is_json(bad)) << bad;
}

TEST(BundleType, CodesAndNames) {
  const struct {
    const char* code;
    const char* name;
  } cases[] = {{"DEB", "deb"},  {"RPM", "rpm"},         {"APP", "appimage"}, {"MSI", "msi"},
               {"NSS", "nsis"}, {"---", "unknown"},     {"deb", "unknown"},  {"", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(bundle_type_name(bundle_type_from_code(c.code)), c.name) << c.code;
  // A build that the packaging step has not patched.
  EXPECT_EQ(bundle_type_marker().size(), 27u);
  EXPECT_EQ(current_bundle_type(), BundleType::kUnknown);
}

}  // namespace
}  // namespace corvellan::config
