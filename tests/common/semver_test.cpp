// SPDX-License-Identifier: MIT
// Semantic versions: the one grammar (at compile time and at run time), the text form
// and precedence.
#include "common/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvellan::semver {
namespace {

// The grammar is usable where the configured version is checked: in a constant expression.
static_assert(scan("1.2.3-rc.1+b7").ok());
// Scan hands back the pre-release as one text with its dots; the split into identifiers appears in
// parse(), as PartsOfAVersion expects.
static_assert(scan("1.2.3-rc.1+b7").pre_release == "rc.1");
static_assert(!scan("0.4").ok());

// gtest takes letters, digits and underscores in a generated test name, so other characters become
// underscores. Different texts can then coincide: "1.2.3-" and "1.2.3+" both give "1_2_3_", which
// is why the suite appends the row index.
std::string test_name(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text.empty() ? "empty" : text;
}

// A text that does not parse marks the test as failed but does not stop it, so the result is
// dereferenced only when it holds a value and a default Version stands in otherwise.
Version v(std::string_view text) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Version{};
}

struct ParseCase {
  const char* text;
  bool ok;
};
class SemverParse : public testing::TestWithParam<ParseCase> {};
TEST_P(SemverParse, AcceptsExactlyTheGrammar) {
  const Scan s = scan(GetParam().text);
  auto parsed = parse(GetParam().text);
  EXPECT_EQ(s.ok(), GetParam().ok) << s.error;
  EXPECT_EQ(parsed.has_value(), GetParam().ok);
  if (parsed) {
    // Accepted text must come back unchanged: "1.2.3-alpha.1+build.05" keeps the zero in its last
    // build identifier.
    EXPECT_EQ(parsed->to_string(), GetParam().text);
  } else {
    EXPECT_EQ(parsed.error(), s.error);
  }
}
// 18446744073709551615 is 2^64-1, the largest 64-bit unsigned value, and one more is rejected. All
// three large rows have 20 digits, so counting digits could not tell them apart. A leading zero is
// refused in a number or a numeric pre-release identifier ("1.2.3-01") but allowed after the plus
// sign.
INSTANTIATE_TEST_SUITE_P(
    Table, SemverParse,
    testing::Values(ParseCase{"0.4.0", true}, ParseCase{"10.20.30", true}, ParseCase{"1.2.3-alpha.1+build.05", true},
                    ParseCase{"1.0.0-0.3.7", true}, ParseCase{"1.0.0-x-y-z.--", true},
                    ParseCase{"1.0.0+0.build.1-rc", true}, ParseCase{"18446744073709551615.0.0", true},
                    ParseCase{"18446744073709551616.0.0", false}, ParseCase{"99999999999999999999.0.0", false},
                    ParseCase{"1.2", false}, ParseCase{"1.2.3.4", false}, ParseCase{"01.2.3", false},
                    ParseCase{"1.2.3-01", false}, ParseCase{"1.2.3-", false}, ParseCase{"1.2.3+", false},
                    ParseCase{"1.2.3-a..b", false}, ParseCase{"v1.2.3", false}, ParseCase{" 1.2.3", false},
                    ParseCase{"1.2.3 ", false}, ParseCase{"1.2.3-a_b", false}, ParseCase{"1.2.3-a$", false},
                    ParseCase{"", false}),
    [](const auto& row) { return test_name(row.param.text) + "_" + std::to_string(row.index); });

TEST(Semver, PartsOfAVersion) {
  EXPECT_EQ(v("1.2.3-rc.1+b7.05"), (Version{1, 2, 3, {"rc", "1"}, {"b7", "05"}}));
  EXPECT_EQ(v("0.4.0"), (Version{0, 4, 0, {}, {}}));
}

// Each row is strictly ascending.
TEST(Semver, PrecedenceChain) {
  // Build metadata takes part in this order, though the Semantic Versioning standard leaves it out
  // of precedence. Numeric build identifiers compare as numbers ("+2" before "+10") and come
  // before alphanumeric ones ("+10" before "+a").
  const std::vector<const char*> chain = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+2",    "1.0.0+10",     "1.0.0+a",
      "1.0.0+a.1",   "1.0.1",         "1.1.0",            "2.0.0",      "10.0.0"};
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
    EXPECT_TRUE(compare(v(chain[i]), v(chain[i + 1])) < 0);
    EXPECT_TRUE(compare(v(chain[i + 1]), v(chain[i])) > 0);
  }
  // Only identical versions compare equal; build numbers with leading zeros differ.
  EXPECT_TRUE(compare(v("1.0.0+01"), v("1.0.0+01")) == 0);
  EXPECT_TRUE(compare(v("1.0.0+1"), v("1.0.0+01")) != 0);
}

}  // namespace
}  // namespace corvellan::semver
