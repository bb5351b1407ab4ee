// SPDX-License-Identifier: MIT
#include "shell/data_dir.h"

#include <gtest/gtest.h>

namespace corvellan::shell {
namespace {

// Runs web_data_dir over a table of two environment values and compares the joined path, or its
// absence, with the expected one.
struct Case {
  const char* name;
  // nullopt is a variable that is not set; the table keeps it apart from one set to an empty
  // string.
  std::optional<std::string_view> xdg;
  std::optional<std::string_view> home;
  std::optional<std::string> expected;
};

class WebDataDir : public testing::TestWithParam<Case> {};

TEST_P(WebDataDir, Joins) {
  EXPECT_EQ(web_data_dir(GetParam().xdg, GetParam().home, "org.corvellan.desktop"), GetParam().expected);
}

// Only an absolute first value is used: "rel/data" and "" both fall back to HOME, and without a
// usable HOME there is no result.
INSTANTIATE_TEST_SUITE_P(
    Env, WebDataDir,
    testing::Values(
        Case{"absolute_xdg", "/x/data", "/home/u", "/x/data/org.corvellan.desktop"},
        Case{"absolute_xdg_trailing_slash", "/x/data/", "/home/u", "/x/data/org.corvellan.desktop"},
        Case{"relative_xdg_ignored", "rel/data", "/home/u", "/home/u/.local/share/org.corvellan.desktop"},
        Case{"empty_xdg_ignored", "", "/home/u", "/home/u/.local/share/org.corvellan.desktop"},
        Case{"unset_xdg", std::nullopt, "/home/u/", "/home/u/.local/share/org.corvellan.desktop"},
        Case{"no_home", std::nullopt, std::nullopt, std::nullopt},
        Case{"empty_home", "relative", "", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace corvellan::shell
