// SPDX-License-Identifier: MIT
// The navigation decision as a table: one named case per row.
#include "nav/decision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvellan::nav {
namespace {

// Feeds URLs through url::parse and decide, and compares the verdict, the reason, the URL handed
// out and the log line with a table grouped by scheme. The target reaches decide parsed while the
// origin stays plain text, so letter case and default ports are normalised on the target side
// alone. The test after the table pins that asymmetry by holding one target against several
// spellings of the origin. In the table, a same-origin http(s) target is the one kind that is
// allowed; the rest are cancelled, with or without something to open.
struct Row {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and hold nothing
  // but letters, digits and underscores.
  const char* name;
  // Has to be written in serialised form, lower case and without a trailing slash, or same-origin
  // rows would come out as kOtherOrigin.
  const char* origin;
  const char* url;
  Verdict verdict;
  // Tells apart cancels that look alike in the other fields: kNotAWrapper and kWrapperWithoutU
  // both open nothing and log nothing.
  Reason reason;
  std::optional<std::string> opened;  // what is handed to open external
  // How much is logged depends on the reason: a rejected wrapped value is written out in full,
  // while an unsupported scheme is named without the rest of its URL, so "data:text/html,<p>x</p>"
  // leaves just "data" in the line.
  std::optional<std::string> line;    // what is written on standard error
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// No port is given because 443 is the default for https: a target with ":443" matches this text,
// one with ":8443" does not.
constexpr const char* kHttps = "https://desk.example.com";
constexpr const char* kHttpPort = "http://127.0.0.1:8080";

// The wrapper rows fix how "u" is read. Names and values are decoded once as form data: "%75"
// counts as "u", "+" turns into a blank and "%2B" into a plus. In the nested row "tel%253A1"
// becomes "tel%3A1" after that single pass, and the result is rejected because its scheme is
// corvellan, not unwrapped again. The first "u" settles the outcome even when it is rejected and a
// good one follows. A wrapped target on the held origin is still opened externally, never allowed
// in place.
const Row kRows[] = {
    // http(s): the only allow.
    {"same_origin", kHttps, "https://desk.example.com/desktop?x=1#y", Verdict::kAllow, Reason::kSameOrigin, {}, {}},
    {"same_origin_upper_case_host", kHttps, "https://DESK.Example.COM/a", Verdict::kAllow, Reason::kSameOrigin, {}, {}},
    {"same_origin_explicit_default_port", kHttps, "https://desk.example.com:443/a", Verdict::kAllow,
     Reason::kSameOrigin, {}, {}},
    {"same_origin_user_info", kHttps, "https://user:pw@desk.example.com/", Verdict::kAllow, Reason::kSameOrigin, {}, {}},
    {"same_origin_with_port", kHttpPort, "http://127.0.0.1:8080/page", Verdict::kAllow, Reason::kSameOrigin, {}, {}},
    {"other_site", kHttps, "https://other.example.org/x?a=b", Verdict::kCancel, Reason::kOtherOrigin,
     "https://other.example.org/x?a=b", {}},
    {"same_host_other_scheme", kHttps, "http://desk.example.com/a", Verdict::kCancel, Reason::kOtherOrigin,
     "http://desk.example.com/a", {}},
    {"same_host_other_port", kHttps, "https://desk.example.com:8443/a", Verdict::kCancel, Reason::kOtherOrigin,
     "https://desk.example.com:8443/a", {}},
    {"same_host_no_port_when_origin_has_one", kHttpPort, "http://127.0.0.1/page", Verdict::kCancel,
     Reason::kOtherOrigin, "http://127.0.0.1/page", {}},
    {"subdomain", kHttps, "https://eu.desk.example.com/", Verdict::kCancel, Reason::kOtherOrigin,
     "https://eu.desk.example.com/", {}},
    {"other_site_is_normalised", kHttps, "HTTPS://Other.Example.ORG:443", Verdict::kCancel, Reason::kOtherOrigin,
     "https://other.example.org/", {}},
    // mailto, tel, sms: always out, no origin check.
    {"mailto_with_parameters", kHttps, "mailto:a@b.example?subject=Hi%20there&body=x", Verdict::kCancel,
     Reason::kExternalScheme, "mailto:a@b.example?subject=Hi%20there&body=x", {}},
    {"tel_upper_case_scheme", kHttps, "TEL:+1-555-0100", Verdict::kCancel, Reason::kExternalScheme,
     "tel:+1-555-0100", {}},
    {"sms", kHttps, "sms:+15550100?body=hello", Verdict::kCancel, Reason::kExternalScheme,
     "sms:+15550100?body=hello", {}},
    // corvellan: host other than "open", or none.
    {"wrapper_host_auth", kHttps, "corvellan://auth?u=https%3A%2F%2Fa.example%2F", Verdict::kCancel,
     Reason::kNotAWrapper, {}, {}},
    {"wrapper_host_upper_case", kHttps, "corvellan://OPEN?u=https%3A%2F%2Fa.example%2F", Verdict::kCancel,
     Reason::kNotAWrapper, {}, {}},
    {"wrapper_without_host", kHttps, "corvellan:open?u=https%3A%2F%2Fa.example%2F", Verdict::kCancel,
     Reason::kNotAWrapper, {}, {}},
    {"wrapper_empty_host", kHttps, "corvellan://?u=https%3A%2F%2Fa.example%2F", Verdict::kCancel,
     Reason::kNotAWrapper, {}, {}},
    {"wrapper_upper_case_scheme_is_a_wrapper", kHttps, "CORVELLAN://open?u=tel%3A1", Verdict::kCancel,
     Reason::kWrappedTarget, "tel:1", {}},
    // corvellan://open without a "u" pair.
    {"wrapper_no_query", kHttps, "corvellan://open", Verdict::kCancel, Reason::kWrapperWithoutU, {}, {}},
    {"wrapper_other_names", kHttps, "corvellan://open?url=https%3A%2F%2Fa.example%2F&U=x", Verdict::kCancel,
     Reason::kWrapperWithoutU, {}, {}},
    // corvellan://open with an acceptable first "u".
    {"wrapper_other_site", kHttps, "corvellan://open?u=https%3A%2F%2Fother.example%2Fp%3Fq%3D1", Verdict::kCancel,
     Reason::kWrappedTarget, "https://other.example/p?q=1", {}},
    {"wrapper_same_origin_goes_out_too", kHttps, "corvellan://open?u=https%3A%2F%2Fdesk.example.com%2Fconnect",
     Verdict::kCancel, Reason::kWrappedTarget, "https://desk.example.com/connect", {}},
    {"wrapper_round_trips_reserved_and_non_ascii", kHttps,
     "corvellan://open?u=https%3A%2F%2Fa.example%2F%3Fa%3D1%26b%3D%2B%20%C3%A9%E2%82%AC%23frag",
     Verdict::kCancel, Reason::kWrappedTarget, "https://a.example/?a=1&b=+ \xC3\xA9\xE2\x82\xAC#frag", {}},
    {"wrapper_plus_is_a_blank", kHttps, "corvellan://open?u=mailto%3Aa%40b.example%3Fsubject%3Da+b",
     Verdict::kCancel, Reason::kWrappedTarget, "mailto:a@b.example?subject=a b", {}},
    {"wrapper_value_not_reserialised", kHttps, "corvellan://open?u=HTTPS%3A%2F%2FA.EXAMPLE", Verdict::kCancel,
     Reason::kWrappedTarget, "HTTPS://A.EXAMPLE", {}},
    {"wrapper_leading_blanks_kept", kHttps, "corvellan://open?u=%20%20https%3A%2F%2Fa.example%2F",
     Verdict::kCancel, Reason::kWrappedTarget, "  https://a.example/", {}},
    {"wrapper_encoded_name_u", kHttps, "corvellan://open?%75=tel%3A1", Verdict::kCancel, Reason::kWrappedTarget,
     "tel:1", {}},
    {"wrapper_first_u_wins", kHttps, "corvellan://open?x=1&u=sms%3A1&u=tel%3A2", Verdict::kCancel,
     Reason::kWrappedTarget, "sms:1", {}},
    // corvellan://open with anything else in the first "u".
    {"wrapper_first_u_rejected_second_ignored", kHttps, "corvellan://open?u=relative%2Fpath&u=https%3A%2F%2Fa.example",
     Verdict::kCancel, Reason::kRejectedWrapped, {}, "rejected shim-wrapped url: relative/path"},
    {"wrapper_empty_u", kHttps, "corvellan://open?u=", Verdict::kCancel, Reason::kRejectedWrapped, {},
     "rejected shim-wrapped url: "},
    {"wrapper_u_without_equals", kHttps, "corvellan://open?u", Verdict::kCancel, Reason::kRejectedWrapped, {},
     "rejected shim-wrapped url: "},
    {"wrapper_file_target", kHttps, "corvellan://open?u=file%3A%2F%2F%2Fetc%2Fpasswd", Verdict::kCancel,
     Reason::kRejectedWrapped, {}, "rejected shim-wrapped url: file:///etc/passwd"},
    {"wrapper_nested_wrapper", kHttps, "corvellan://open?u=corvellan%3A%2F%2Fopen%3Fu%3Dtel%253A1", Verdict::kCancel,
     Reason::kRejectedWrapped, {}, "rejected shim-wrapped url: corvellan://open?u=tel%3A1"},
    {"wrapper_javascript_target", kHttps, "corvellan://open?u=javascript%3Aalert(1)", Verdict::kCancel,
     Reason::kRejectedWrapped, {}, "rejected shim-wrapped url: javascript:alert(1)"},
    {"wrapper_unparsable_target", kHttps, "corvellan://open?u=https%3A%2F%2F", Verdict::kCancel,
     Reason::kRejectedWrapped, {}, "rejected shim-wrapped url: https://"},
    // Every other scheme: refused with the scheme alone.
    {"about", kHttps, "about:blank", Verdict::kCancel, Reason::kUnsupportedScheme, {},
     "blocked navigation to unsupported scheme: about"},
    {"data", kHttps, "data:text/html,<p>x</p>", Verdict::kCancel, Reason::kUnsupportedScheme, {},
     "blocked navigation to unsupported scheme: data"},
    {"blob", kHttps, "blob:https://desk.example.com/0f7a", Verdict::kCancel, Reason::kUnsupportedScheme, {},
     "blocked navigation to unsupported scheme: blob"},
    {"file", kHttps, "file:///etc/passwd", Verdict::kCancel, Reason::kUnsupportedScheme, {},
     "blocked navigation to unsupported scheme: file"},
    {"ftp_upper_case", kHttps, "FTP://desk.example.com/", Verdict::kCancel, Reason::kUnsupportedScheme, {},
     "blocked navigation to unsupported scheme: ftp"},
    {"javascript", kHttps, "javascript:void(0)", Verdict::kCancel, Reason::kUnsupportedScheme, {},
     "blocked navigation to unsupported scheme: javascript"},
};

class DecisionTable : public testing::TestWithParam<Row> {};

TEST_P(DecisionTable, Decides) {
  const Row& row = GetParam();
  auto parsed = url::parse(row.url);
  // ASSERT, not EXPECT: the next step dereferences the result, which is undefined when parsing
  // failed.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  Decision got = decide(*parsed, row.origin);
  EXPECT_EQ(got.verdict, row.verdict);
  EXPECT_EQ(got.reason, row.reason);
  // Optionals are compared, so a row with {} demands that nothing is opened; an empty string would
  // not pass for it.
  EXPECT_EQ(got.open_externally, row.opened);
  EXPECT_EQ(got.log_line, row.line);
}

// The lambda puts the row's name in place of GoogleTest's running index, giving names such as
// Rows/DecisionTable.Decides/same_origin that can be filtered and survive reordering of the table.
INSTANTIATE_TEST_SUITE_P(Rows, DecisionTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& param_info) { return std::string(param_info.param.name); });

// The held origin is compared byte for byte: an origin text that differs only in case or
// a trailing slash is another origin.
TEST(Decision, HeldOriginIsComparedExactly) {
  // One target serves all four checks, so a change of verdict can come from the origin text alone.
  auto parsed = url::parse("https://desk.example.com/");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(decide(*parsed, "https://desk.example.com").verdict, Verdict::kAllow);
  EXPECT_EQ(decide(*parsed, "https://desk.example.com/").verdict, Verdict::kCancel);
  EXPECT_EQ(decide(*parsed, "https://DESK.example.com").verdict, Verdict::kCancel);
  // An empty origin matches no http(s) target, so with none held the navigation is cancelled.
  EXPECT_EQ(decide(*parsed, "").verdict, Verdict::kCancel);
}

}  // namespace
}  // namespace corvellan::nav
