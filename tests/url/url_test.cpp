// SPDX-License-Identifier: MIT
// The shell's own rules on top of the parser: origin text, form-urlencoded queries,
// and inputs that the JSON tables cannot express.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "url/url.h"
#include "wpt_data.h"

namespace corvellan::url {
namespace {

struct OriginCase {
  const char* name;
  std::string input;
  std::optional<std::string> origin;
};

TEST(OriginText, Table) {
  const std::vector<OriginCase> cases = {
      {"plain https", "https://app.corvellan.org/desktop", "https://app.corvellan.org"},
      {"blanks and controls around", " \t\x01https://app.corvellan.org/desktop \n\x1f", "https://app.corvellan.org"},
      {"explicit https default port", "https://app.corvellan.org:443/desktop", "https://app.corvellan.org"},
      {"explicit http default port", "http://app.corvellan.org:80/", "http://app.corvellan.org"},
      {"default port with leading zeros", "https://app.corvellan.org:000443/", "https://app.corvellan.org"},
      {"other port kept", "https://app.corvellan.org:8443/desktop", "https://app.corvellan.org:8443"},
      {"port 80 is not default for https", "https://app.corvellan.org:80/", "https://app.corvellan.org:80"},
      {"upper-case scheme and host", "HTTPS://APP.Corvellan.ORG/Desktop", "https://app.corvellan.org"},
      {"userinfo left out", "https://user:secret@app.corvellan.org/desktop", "https://app.corvellan.org"},
      {"http is its own origin", "http://app.corvellan.org/desktop", "http://app.corvellan.org"},
      {"international name in punycode", "https://bücher.example/", "https://xn--bcher-kva.example"},
      {"IPv4 in dotted decimal", "http://0x7f.1/", "http://127.0.0.1"},
      {"IPv6 in brackets", "https://[0:0::1]:8443/", "https://[::1]:8443"},
      {"no trailing slash for query and fragment", "https://a.example?x#y", "https://a.example"},
      {"non-special scheme with host", "corvellan://open?u=x", "corvellan://open"},
      {"file URL has an empty host", "file:///home/user/index.html", std::nullopt},
      {"file URL with a host", "file://server/share", "file://server"},
      {"data URL", "data:text/html,hi", std::nullopt},
      {"mailto has no host", "mailto:someone@example.com", std::nullopt},
      {"non-special scheme with empty host", "foo:///x", std::nullopt},
      {"relative reference", "/desktop", std::nullopt},
      {"empty text", "", std::nullopt},
      {"only blanks", "   ", std::nullopt},
      {"invalid host", "https://exa mple.com/", std::nullopt},
      {"port out of range", "https://a.example:65536/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_text(c.input), c.origin) << c.name << ": " << c.input;
  }
}

TEST(OriginText, SameForTextAndParsedUrl) {
  const auto url = parse("https://A.example:8443/p");
  ASSERT_TRUE(url);
  EXPECT_EQ(origin_text(*url), origin_text("https://A.example:8443/p"));
}

struct FormCase {
  const char* name;
  std::string query;
  std::vector<std::pair<std::string, std::string>> pairs;
};

TEST(FormUrlencoded, Table) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::vector<FormCase> cases = {
      {"empty", "", Pairs{}},
      {"plus is space, percent-decoding", "u=https%3A%2F%2Fa.example%2Fx%3Fy%3D1+2", Pairs{{"u", "https://a.example/x?y=1 2"}}},
      {"encoded plus stays plus", "a=1%2B1", Pairs{{"a", "1+1"}}},
      {"order and duplicates kept", "b=2&a=1&b=3", Pairs{{"b", "2"}, {"a", "1"}, {"b", "3"}}},
      {"empty sequences skipped", "&&a=1&&", Pairs{{"a", "1"}}},
      {"no equals sign", "flag&x=", Pairs{{"flag", ""}, {"x", ""}}},
      {"only the first equals splits", "a=b=c", Pairs{{"a", "b=c"}}},
      {"bad percent sequences kept", "a=%zz%4", Pairs{{"a", "%zz%4"}}},
      {"UTF-8 decoded", "n=%C3%A9", Pairs{{"n", "\xC3\xA9"}}},
      {"invalid UTF-8 replaced", "n=%FF%C3", Pairs{{"n", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"BOM kept", "%EF%BB%BFa=1", Pairs{{"\xEF\xBB\xBF" "a", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_form_urlencoded(c.query), c.pairs) << c.name << ": " << c.query;
  }
}

TEST(FormUrlencoded, FirstValue) {
  EXPECT_EQ(first_form_value("x=1&u=first&u=second", "u"), "first");
  EXPECT_EQ(first_form_value("u%3D=no&%75=yes", "u"), "yes");  // names compare decoded
  EXPECT_EQ(first_form_value("uu=1", "u"), std::nullopt);
  EXPECT_EQ(first_form_value("u", "u"), "");
}

// percent-encoding.json (read in place): the UTF-8 column, through a query and a fragment
// as the web-platform-tests runner does.
TEST(PercentEncodingTable, Utf8) {
  std::string error;
  const auto json = test::read_json(test::wpt_dir() + "/percent-encoding.json", error);
  if (!json) GTEST_SKIP() << "URL test data not available: " << error;
  int checked = 0;
  for (const auto& row : *json) {
    if (!row.is_object() || !row["output"].contains("utf-8")) continue;
    const std::string input = row["input"].get<std::string>();
    const std::string expected = row["output"]["utf-8"].get<std::string>();
    const auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->search(), "?" + expected) << input;
    EXPECT_EQ(url->hash(), "#" + expected) << input;
    ++checked;
  }
  EXPECT_EQ(checked, 7);
}

TEST(Parse, InvalidUtf8IsReplaced) {
  // Each maximal ill-formed subsequence becomes U+FFFD before parsing.
  const auto url = parse("https://a.example/\xFF\xC3?\xE2\x82#\xED\xA0\x80");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "https://a.example/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse("https://a\xFF.example/"));  // U+FFFD is not allowed in a domain
}

TEST(Parse, EmbeddedNulIsPercentEncoded) {
  const auto url = parse(std::string_view("https://a.example/\0x", 20));
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->pathname(), "/%00x");
}

TEST(Parse, ComponentsWithoutApiFolding) {
  const auto url = parse("https://a.example:8080/p?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->query(), "");
  EXPECT_EQ(url->fragment(), "");
  EXPECT_EQ(url->search(), "");
  EXPECT_EQ(url->hash(), "");
  EXPECT_EQ(url->port_number(), 8080);
  EXPECT_EQ(url->host_type(), HostType::kDomain);
  EXPECT_TRUE(url->is_special());
  const auto opaque = parse("mailto:a@b.example");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_EQ(opaque->query(), std::nullopt);
}

TEST(Parse, FailureHasAReadableError) {
  const auto url = parse("https://a.example:99999/");
  ASSERT_FALSE(url);
  EXPECT_NE(url.error().find("port"), std::string::npos) << url.error();
}

TEST(Parse, ManyLabelsAndLongHosts) {
  std::string host;
  for (int i = 0; i < 200; ++i) host += "label" + std::to_string(i) + ".";
  host += "example";
  const auto ascii = parse("https://" + host + "/");
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->hostname(), host);
  // Long enough for ICU's result not to fit its first buffer.
  const auto idn = parse("https://" + host + ".b\xC3\xBC" "cher/");
  ASSERT_TRUE(idn) << idn.error();
  EXPECT_EQ(idn->hostname(), host + ".xn--bcher-kva");
}

}  // namespace
}  // namespace corvellan::url
