// SPDX-License-Identifier: MIT
// A diagnostic is one line, whatever the values it quotes: a page or a peer cannot add
// lines of its own, send the terminal control sequences or reorder what it shows.
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>

namespace corvellan {
namespace {

TEST(Log, ControlCharactersAreEscapedSoALineStaysOne) {
  testing::internal::CaptureStderr();
  log_line("rejected shim-wrapped url: nope:x\nupdate check failed: forged");
  log_line(std::string("a\rb\tc\x1b[31md\x7f" "e\0f", 15));
  log_line("caf\xC3\xA9 \\n stays");
  log_line("x\xC2\x9B" "31my \xE2\x80\xAE" "cba");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rejected shim-wrapped url: nope:x\\nupdate check failed: forged\n"
            "a\\rb\\tc\\x1b[31md\\x7fe\\x00f\n"
            "caf\xC3\xA9 \\n stays\n"
            "x\\xc2\\x9b31my \\xe2\\x80\\xae" "cba\n");
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeControls : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControls, Row) { EXPECT_EQ(escape_controls(GetParam().text), GetParam().escaped); }

const EscapeCase kEscapeCases[] = {
    // C0, DEL and the printable ASCII around them.
    {"plain_ascii", " !~", " !~"},
    {"c0_escape", "\x1b[2J", "\\x1b[2J"},
    {"c0_unit_separator", "\x1f", "\\x1f"},
    {"newline_return_tab", "\n\r\t", "\\n\\r\\t"},
    {"del", "\x7f", "\\x7f"},
    // C1 controls, U+0080 to U+009F, as UTF-8.
    {"c1_first_u0080", "\xC2\x80", "\\xc2\\x80"},
    {"c1_csi_u009b", "\xC2\x9B" "2J", "\\xc2\\x9b" "2J"},
    {"c1_osc_u009d", "\xC2\x9D" "0;title\xC2\x9C", "\\xc2\\x9d" "0;title\\xc2\\x9c"},
    {"c1_last_u009f", "\xC2\x9F", "\\xc2\\x9f"},
    {"nbsp_u00a0_kept", "\xC2\xA0", "\xC2\xA0"},
    {"latin_e_acute_kept", "caf\xC3\xA9", "caf\xC3\xA9"},
    // Bidirectional marks, embeddings, overrides and isolates.
    {"arabic_letter_mark_u061c", "\xD8\x9C", "\\xd8\\x9c"},
    {"lrm_u200e", "\xE2\x80\x8E", "\\xe2\\x80\\x8e"},
    {"rlm_u200f", "\xE2\x80\x8F", "\\xe2\\x80\\x8f"},
    {"lre_u202a", "\xE2\x80\xAA", "\\xe2\\x80\\xaa"},
    {"rlo_u202e", "evil\xE2\x80\xAEgnp.exe", "evil\\xe2\\x80\\xaegnp.exe"},
    {"lri_u2066", "\xE2\x81\xA6", "\\xe2\\x81\\xa6"},
    {"pdi_u2069", "\xE2\x81\xA9", "\\xe2\\x81\\xa9"},
    // Neighbours that are ordinary text.
    {"arabic_u061b_kept", "\xD8\x9B", "\xD8\x9B"},
    {"zero_width_joiner_u200d_kept", "\xE2\x80\x8D", "\xE2\x80\x8D"},
    {"line_separator_u2029_kept", "\xE2\x80\xA9", "\xE2\x80\xA9"},
    {"narrow_nbsp_u202f_kept", "\xE2\x80\xAF", "\xE2\x80\xAF"},
    {"u2065_kept", "\xE2\x81\xA5", "\xE2\x81\xA5"},
    {"u206a_kept", "\xE2\x81\xAA", "\xE2\x81\xAA"},
    {"single_quote_u201b_kept", "\xE2\x80\x9B", "\xE2\x80\x9B"},
    {"emoji_kept", "\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},
    {"replacement_character_kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    // Bytes that are not UTF-8: kept, except a lone 0x80..0x9F (C1 to a terminal that
    // does not decode UTF-8).
    {"lone_0x9b", "a\x9B" "2J", "a\\x9b2J"},
    {"lone_latin1_e9_kept", "caf\xE9", "caf\xE9"},
    {"truncated_sequence_kept", "\xE2\x80", "\xE2\\x80"},
    {"surrogate_bytes", "\xED\xA0\x80", "\xED\xA0\\x80"},
};

INSTANTIATE_TEST_SUITE_P(Table, EscapeControls, testing::ValuesIn(kEscapeCases),
                         [](const testing::TestParamInfo<EscapeCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace corvellan
