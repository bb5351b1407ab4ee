// SPDX-License-Identifier: MIT
// Which activation tokens the shell takes, one named row per case.
#include "instance/activation_token.h"

#include <gtest/gtest.h>

#include <string>

namespace corvellan::instance {
namespace {

// Runs a table of token strings through check_activation_token and compares the verdict for each:
// none, usable, too long or not printable. The rows sit close to the limits on length and on
// characters, so a shifted bound fails by name. A separate test fixes the wording of the line
// logged for an ignored token.
struct TokenCase {
  const char* name;
  // A std::string and not a C string, because one row has a NUL in the middle.
  std::string token;
  TokenCheck check;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class ActivationTokenCheck : public testing::TestWithParam<TokenCase> {};

TEST_P(ActivationTokenCheck, Row) { EXPECT_EQ(check_activation_token(GetParam().token), GetParam().check); }

// Length is judged before content: 300 newlines count as too long, not as unprintable. Usable
// bytes run from '!' to '~', so space, DEL and each byte of a UTF-8 sequence are refused.
const TokenCase kTokenCases[] = {
    {"empty_is_none", "", TokenCheck::kNone},
    {"wayland_uuid", "0b0e4a7c-3b6f-4a8e-9f43-5d3c1f2b9a10", TokenCheck::kUsable},
    {"x11_startup_id", "xdg-open-4242-host.example-firefox-0_TIME123456", TokenCheck::kUsable},
    {"one_character", "x", TokenCheck::kUsable},
    {"every_printable_ascii", std::string("!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"),
     TokenCheck::kUsable},
    {"exactly_the_bound", std::string(kMaxActivationTokenLength, 'a'), TokenCheck::kUsable},
    {"one_over_the_bound", std::string(kMaxActivationTokenLength + 1, 'a'), TokenCheck::kTooLong},
    {"wayland_message_size", std::string(4100, 'a'), TokenCheck::kTooLong},
    {"long_and_unprintable", std::string(300, '\n'), TokenCheck::kTooLong},
    {"space", "a b", TokenCheck::kNotPrintable},
    {"tab", "a\tb", TokenCheck::kNotPrintable},
    {"newline", "a\nb", TokenCheck::kNotPrintable},
    {"escape_sequence", "a\x1b[31mb", TokenCheck::kNotPrintable},
    {"del", "a\x7f", TokenCheck::kNotPrintable},
    {"nul_inside", std::string("a\0b", 3), TokenCheck::kNotPrintable},
    {"utf8_letter", "caf\xC3\xA9", TokenCheck::kNotPrintable},
    {"c1_csi", "a\xC2\x9B" "b", TokenCheck::kNotPrintable},
    {"not_utf8", "a\xFF", TokenCheck::kNotPrintable},
};

INSTANTIATE_TEST_SUITE_P(Table, ActivationTokenCheck, testing::ValuesIn(kTokenCases),
                         [](const testing::TestParamInfo<TokenCase>& row) { return std::string(row.param.name); });

// The line may go to a log, so it must carry the size in bytes and none of the token's own
// characters.
TEST(ActivationToken, IgnoredLineGivesTheLengthNotTheToken) {
  const std::string long_token(4100, 'z');
  EXPECT_EQ(ignored_token_line("in XDG_ACTIVATION_TOKEN", long_token, TokenCheck::kTooLong),
            "ignored the activation token in XDG_ACTIVATION_TOKEN: it is 4100 bytes long, more than 256");
  // "a\nb" is 3 bytes, the newline included.
  EXPECT_EQ(ignored_token_line("of a forwarded command line", "a\nb", TokenCheck::kNotPrintable),
            "ignored the activation token of a forwarded command line: its 3 bytes are not all printable ASCII "
            "characters other than space");
}

}  // namespace
}  // namespace corvellan::instance
