// SPDX-License-Identifier: MIT
// The deep-link check and the texts around it, without a display.
#include "deeplink/deep_link.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvellan::deeplink {
namespace {

// Follows a deep link through its stages as plain function calls: picking links out of the command
// line, carrying them as an event payload, deciding whether a link may open its target, and
// writing the script that navigates there. check() takes a parsed link and an allowed origin and
// returns a verdict with the target's serialisation. The command-line and payload functions look
// at URL form and scheme, while host, origin and path are left to check(). Most stages are driven
// by tables whose row names become test names.
constexpr std::string_view kOrigin = "https://app.corvellan.test";

struct CheckCase {
  const char* name;
  const char* link;
  std::string_view origin;
  // Rejected rows name the exact reason, so a link refused on other grounds than intended fails
  // the test.
  Verdict verdict;
  const char* target;  // the accepted target's serialisation
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.link; }

class CheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTable, Decides) {
  const CheckCase& c = GetParam();
  auto link = url::parse(c.link);
  // Each row must parse as a URL first; the table is about the decision, not about the parser.
  ASSERT_TRUE(link.has_value()) << link.error();
  const Decision d = check(*link, c.origin);
  EXPECT_EQ(d.verdict, c.verdict);
  // A rejected link must leave the target empty, so no address is handed on together with a
  // refusal.
  EXPECT_EQ(d.target, c.target);
}

constexpr auto A = Verdict::kAccept;
// The value of u is decoded once, so %3F and %26 become the target's own query. Origins are
// compared after parsing: port 443 disappears from an https target and its host is lower-cased,
// while 8443 makes another origin. Paths are matched by case-sensitive prefix: "/signin" also
// admits "/signing", but "/api/auth" lacks the final slash and is refused. "/signin/../admin" has
// become "/admin" by then. Only the first u counts, even when a later one would pass. A plus sign
// decodes to a space, which the target's serialisation writes as %20.
const CheckCase kCases[] = {
    {"AuthPathWithOwnQuery",
     "corvellan://auth?u=https%3A%2F%2Fapp.corvellan.test%2Fapi%2Fauth%2Fcallback%3Fcode%3Dx%26state%3Dy",
     kOrigin, A, "https://app.corvellan.test/api/auth/callback?code=x&state=y"},
    {"SigninExactly", "corvellan://auth?u=https://app.corvellan.test/signin", kOrigin, A,
     "https://app.corvellan.test/signin"},
    {"SigninLonger", "corvellan://auth?u=https://app.corvellan.test/signin/verify", kOrigin, A,
     "https://app.corvellan.test/signin/verify"},
    {"SigningIsAPrefixMatch", "corvellan://auth?u=https://app.corvellan.test/signing", kOrigin, A,
     "https://app.corvellan.test/signing"},
    {"ApiAuthWithoutTrailingSlash", "corvellan://auth?u=https://app.corvellan.test/api/auth", kOrigin,
     Verdict::kPathNotAllowed, ""},
    {"ApiAuthOtherCase", "corvellan://auth?u=https://app.corvellan.test/API/auth/x", kOrigin,
     Verdict::kPathNotAllowed, ""},
    {"SigninOtherCase", "corvellan://auth?u=https://app.corvellan.test/SignIn", kOrigin,
     Verdict::kPathNotAllowed, ""},
    {"OtherPath", "corvellan://auth?u=https://app.corvellan.test/desktop", kOrigin,
     Verdict::kPathNotAllowed, ""},
    {"RootPath", "corvellan://auth?u=https://app.corvellan.test", kOrigin, Verdict::kPathNotAllowed, ""},
    // Path segments are normalised before the prefix test.
    {"DotSegmentsLeaveTheArea", "corvellan://auth?u=https://app.corvellan.test/signin/../admin", kOrigin,
     Verdict::kPathNotAllowed, ""},
    {"OtherHost", "corvellan://auth?u=https://evil.test/signin", kOrigin, Verdict::kOtherOrigin, ""},
    {"HostSuffixTrick", "corvellan://auth?u=https://app.corvellan.test.evil.test/signin", kOrigin,
     Verdict::kOtherOrigin, ""},
    {"OtherScheme", "corvellan://auth?u=http://app.corvellan.test/signin", kOrigin, Verdict::kOtherOrigin,
     ""},
    {"OtherPort", "corvellan://auth?u=https://app.corvellan.test:8443/signin", kOrigin,
     Verdict::kOtherOrigin, ""},
    {"DefaultPortSpelledOut", "corvellan://auth?u=https://app.corvellan.test:443/signin", kOrigin, A,
     "https://app.corvellan.test/signin"},
    {"TargetHostUpperCase", "corvellan://auth?u=https://APP.Corvellan.TEST/signin", kOrigin, A,
     "https://app.corvellan.test/signin"},
    {"TargetUserInfo", "corvellan://auth?u=https://user:pw@app.corvellan.test/signin", kOrigin, A,
     "https://user:pw@app.corvellan.test/signin"},
    {"PortOriginSamePort", "corvellan://auth?u=http://127.0.0.1:8080/api/auth/cb",
     "http://127.0.0.1:8080", A, "http://127.0.0.1:8080/api/auth/cb"},
    {"PortOriginNoPort", "corvellan://auth?u=http://127.0.0.1/api/auth/cb", "http://127.0.0.1:8080",
     Verdict::kOtherOrigin, ""},
    {"FileTargetHasNoHost", "corvellan://auth?u=file:///signin", kOrigin, Verdict::kOtherOrigin, ""},
    {"SchemeUpperCase", "CORVELLAN://auth?u=https://app.corvellan.test/signin", kOrigin, A,
     "https://app.corvellan.test/signin"},
    {"HostUpperCase", "corvellan://AUTH?u=https://app.corvellan.test/signin", kOrigin,
     Verdict::kNotAuthHost, ""},
    {"HostPercentEncoded", "corvellan://%61uth?u=https://app.corvellan.test/signin", kOrigin,
     Verdict::kNotAuthHost, ""},
    {"NoHost", "corvellan:auth?u=https://app.corvellan.test/signin", kOrigin, Verdict::kNotAuthHost, ""},
    {"WrapperUrl", "corvellan://open?u=https://app.corvellan.test/signin", kOrigin,
     Verdict::kNotAuthHost, ""},
    {"NotOwnScheme", "https://auth?u=https://app.corvellan.test/signin", kOrigin,
     Verdict::kNotOwnScheme, ""},
    {"PathPortUserIgnored", "corvellan://me@auth:99/x/y?u=https://app.corvellan.test/signin", kOrigin, A,
     "https://app.corvellan.test/signin"},
    {"OtherParameterFirst", "corvellan://auth?next=1&u=https://app.corvellan.test/signin", kOrigin, A,
     "https://app.corvellan.test/signin"},
    {"FirstUWinsEvenIfBad", "corvellan://auth?u=nope&u=https://app.corvellan.test/signin", kOrigin,
     Verdict::kTargetNotUrl, ""},
    {"FirstUWinsOnOrigin", "corvellan://auth?u=https://evil.test/signin&u=https://app.corvellan.test/signin",
     kOrigin, Verdict::kOtherOrigin, ""},
    {"EncodedNameU", "corvellan://auth?%75=https://app.corvellan.test/signin", kOrigin, A,
     "https://app.corvellan.test/signin"},
    {"PlusIsSpace", "corvellan://auth?u=https://app.corvellan.test/signin?x=a+b", kOrigin, A,
     "https://app.corvellan.test/signin?x=a%20b"},
    {"RelativeTarget", "corvellan://auth?u=/signin", kOrigin, Verdict::kTargetNotUrl, ""},
    {"NonUrlTarget", "corvellan://auth?u=not%20a%20url", kOrigin, Verdict::kTargetNotUrl, ""},
    {"EmptyTarget", "corvellan://auth?u=", kOrigin, Verdict::kTargetNotUrl, ""},
    {"NoU", "corvellan://auth?url=https://app.corvellan.test/signin", kOrigin, Verdict::kNoTarget, ""},
    {"NoQuery", "corvellan://auth", kOrigin, Verdict::kNoTarget, ""},
    {"UInFragmentOnly", "corvellan://auth#u=https://app.corvellan.test/signin", kOrigin,
     Verdict::kNoTarget, ""},
};

INSTANTIATE_TEST_SUITE_P(DeepLink, CheckTable, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RejectionLine, NamesTheLinkSerialisation) {
  auto link = url::parse("CORVELLAN://AUTH?u=x");
  ASSERT_TRUE(link.has_value());
  // The line shows the parsed form, not the text received: the scheme is lower-cased, the host
  // AUTH keeps its capitals.
  EXPECT_EQ(rejection_line(*link), "rejected deep link: corvellan://AUTH?u=x");
}

TEST(NavigationScript, TargetIsAJsonStringLiteral) {
  // The target goes into the script as a quoted JSON string, so its characters stay data and
  // cannot end the statement.
  EXPECT_EQ(navigation_script("https://a.test/signin?x=1"),
            R"(window.location.href = "https://a.test/signin?x=1")");
  // Quote, backslash and line feed are escaped; the slash in "</script>" is not, as JSON does not
  // require it.
  EXPECT_EQ(navigation_script("a\"b\\c\n</script>"),
            R"(window.location.href = "a\"b\\c\n</script>")");
  // Line and paragraph separators end a string literal in older script engines.
  EXPECT_EQ(navigation_script("a\u2028b\u2029c\u00e9"),
            "window.location.href = \"a\\u2028b\\u2029c\u00e9\"");
}

TEST(Schemes, ReadFromDesktopSchemes) {
  using nlohmann::json;
  EXPECT_EQ(configured_schemes(json::parse(R"({"desktop":{"schemes":["corvellan","x"]}})")),
            (std::vector<std::string>{"corvellan", "x"}));
  // A missing list, a list at the wrong level and a value that is not an object all give an empty
  // list rather than an exception.
  EXPECT_TRUE(configured_schemes(json::parse(R"({"desktop":{}})")).empty());
  EXPECT_TRUE(configured_schemes(json::parse(R"({"schemes":["corvellan"]})")).empty());
  EXPECT_TRUE(configured_schemes(json::parse(R"([1])")).empty());
}

struct RuleCase {
  const char* name;
  // The whole command line, with the program name as its first element.
  std::vector<std::string> argv;
  // The link in serialised form, or nullopt when the command line yields none.
  std::optional<std::string> emitted;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class CommandLineRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CommandLineRule, TakesExactlyOneUrlOfAConfiguredScheme) {
  const std::vector<std::string> schemes{"corvellan"};
  EXPECT_EQ(command_line_link(GetParam().argv, schemes), GetParam().emitted);
}

INSTANTIATE_TEST_SUITE_P(
    DeepLink, CommandLineRule,
    ::testing::Values(
        RuleCase{"OneLink", {"corvellan-core", "corvellan://auth?u=x"}, "corvellan://auth?u=x"},
        RuleCase{"SerialisedForm", {"prog", "CORVELLAN://auth?u=a b"}, "corvellan://auth?u=a%20b"},
        RuleCase{"AnyHost", {"prog", "corvellan://open?u=x"}, "corvellan://open?u=x"},
        RuleCase{"ProgramOnly", {"prog"}, std::nullopt},
        RuleCase{"Empty", {}, std::nullopt},
        RuleCase{"TwoArguments", {"prog", "corvellan://auth?u=x", "--flag"}, std::nullopt},
        RuleCase{"OtherScheme", {"prog", "https://app.test/"}, std::nullopt},
        RuleCase{"NotAUrl", {"prog", "--verbose"}, std::nullopt},
        RuleCase{"ProgramNameIsNotTaken", {"corvellan://auth?u=x", "x"}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CommandLineRule, NoSchemesTakeNothing) {
  const std::vector<std::string> argv{"prog", "corvellan://auth?u=x"};
  // The accepted schemes come entirely from the list passed in; with an empty one, even a
  // corvellan link is ignored.
  EXPECT_EQ(command_line_link(argv, {}), std::nullopt);
}

TEST(EventPayload, RoundTrip) {
  // The payload is a JSON array holding one string, and quotes inside the link are escaped to keep
  // it readable.
  EXPECT_EQ(event_payload("corvellan://auth?u=\"x\""), R"(["corvellan://auth?u=\"x\""])");
  const auto links = read_event_payload(event_payload("corvellan://auth?u=x"));
  ASSERT_TRUE(links.has_value());
  // The size is asserted because the next line indexes the first element.
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].href(), "corvellan://auth?u=x");
}

TEST(EventPayload, UnreadablePayloadsAreDropped) {
  for (const char* bad : {"", "{}", "\"corvellan://auth\"", "[1]", "[\"corvellan://a\", \"/rel\"]",
                          "[\"corvellan://a\"", "null"}) {
    EXPECT_FALSE(read_event_payload(bad).has_value()) << bad;
  }
  // An empty array is a readable payload with no links, so callers must tell an empty list from
  // nullopt.
  const auto empty = read_event_payload("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ArgumentScan, EveryCorvellanUrlInOrderProgramNameIncluded) {
  const std::vector<std::string> argv{"corvellan://auth?u=0", "--flag", "https://app.test/",
                                      "Corvellan://auth?u=1", "not a url", "corvellan:x"};
  const auto links = scan_arguments(argv);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].href(), "corvellan://auth?u=0");
  EXPECT_EQ(links[1].href(), "corvellan://auth?u=1");
  EXPECT_EQ(links[2].href(), "corvellan:x");
}

TEST(TextArguments, LeavesOutArgumentsThatAreNotUtf8) {
  // The lone byte E9 is not valid UTF-8, so that argument is left out whole instead of being
  // repaired with U+FFFD; the others keep their order.
  const std::vector<std::string> argv{"prog", "caf\xC3\xA9", "latin1-caf\xE9", "corvellan://auth?u=x"};
  EXPECT_EQ(text_arguments(argv),
            (std::vector<std::string>{"prog", "caf\xC3\xA9", "corvellan://auth?u=x"}));
}

}  // namespace
}  // namespace corvellan::deeplink
