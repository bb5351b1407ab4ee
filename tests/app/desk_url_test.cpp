// SPDX-License-Identifier: MIT
#include "app/desk_url.h"

#include <gtest/gtest.h>

#include "url/url.h"

namespace corvellan::app {
namespace {

// Checks how resolve_desk_url treats an optional setting, and the shape of the built-in default.
// Unset or ill-formed UTF-8 input must give kDefaultDeskUrl; the other rows expect their bytes
// back unchanged, without trimming or URL normalisation.
struct Case {
  // Becomes the test name's suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::optional<std::string_view> env;
  std::string expected;
};

class ResolveDeskUrl : public testing::TestWithParam<Case> {};

TEST_P(ResolveDeskUrl, Resolves) { EXPECT_EQ(resolve_desk_url(GetParam().env), GetParam().expected); }

using namespace std::string_view_literals;
// The "c" after \xbc or \xfc is spelt \x63 because a hex escape swallows every hex digit that
// follows. The rejected sequences sit at UTF-8's limits: \xed\xa0\x80 would be U+D800,
// \xf4\x90\x80\x80 would be U+110000.
INSTANTIATE_TEST_SUITE_P(
    Env, ResolveDeskUrl,
    testing::Values(Case{"unset", std::nullopt, std::string(kDefaultDeskUrl)},
                    Case{"empty_counts_as_set", ""sv, ""},
                    Case{"verbatim_blanks_and_case", "  HTTPS://Desk.Example:443/Path \t"sv,
                         "  HTTPS://Desk.Example:443/Path \t"},
                    Case{"utf8_kept", "https://b\xc3\xbc\x63her.example/\xe2\x82\xac"sv,
                         "https://b\xc3\xbc\x63her.example/\xe2\x82\xac"},
                    Case{"latin1_byte_falls_back", "https://b\xfc\x63her.example/"sv, std::string(kDefaultDeskUrl)},
                    Case{"lone_ff_falls_back", "\xff"sv, std::string(kDefaultDeskUrl)},
                    Case{"overlong_slash_falls_back", "https://x/\xc0\xaf"sv, std::string(kDefaultDeskUrl)},
                    Case{"surrogate_falls_back", "https://x/\xed\xa0\x80"sv, std::string(kDefaultDeskUrl)},
                    Case{"above_10ffff_falls_back", "https://x/\xf4\x90\x80\x80"sv, std::string(kDefaultDeskUrl)},
                    Case{"truncated_sequence_falls_back", "https://x/\xe2\x82"sv, std::string(kDefaultDeskUrl)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DefaultDeskUrl, IsHttpsWithoutPortQueryOrFragmentOnDesktopPath) {
  auto url = url::parse(kDefaultDeskUrl);
  // Must be fatal, as the checks below dereference the result.
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_FALSE(url->port_number().has_value());
  EXPECT_FALSE(url->query().has_value());
  EXPECT_FALSE(url->fragment().has_value());
  EXPECT_EQ(url->pathname(), "/desktop");
  // Copied into a std::string because hostname() returns a view.
  EXPECT_EQ(url::origin_text(kDefaultDeskUrl), "https://" + std::string(url->hostname()));
}

}  // namespace
}  // namespace corvellan::app
