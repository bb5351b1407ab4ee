// SPDX-License-Identifier: MIT
// UTF-8 checking and decoding with U+FFFD replacement.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvellan {
namespace {

// Runs UTF-8 texts, well-formed and ill-formed, through the replacing and checking functions and
// through the single-step decoder. A table row pairs input bytes with the text expected after
// replacement, and one test body holds utf8_lossy, is_valid_utf8 and append_utf8_replacing against
// that same row. The decoder has a table of its own, whose lengths for ill-formed input must agree
// with how the replacing functions group bytes.
struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string text;
};

// gtest would otherwise dump the raw bytes of a failing row, which may not be valid UTF-8.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Lossy : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8_lossy(c.bytes), c.text);
  // Replacement leaves well-formed input as it is, so the row needs no separate flag: the bytes
  // are valid exactly when they equal the expected text.
  EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  // Appending keeps what `out` already holds.
  std::string out = "<";
  append_utf8_replacing(out, c.bytes);
  EXPECT_EQ(out, "<" + c.text);
}

// A macro rather than a constant, so that the three bytes of U+FFFD join the neighbouring
// literals. Some literals are split because a hex escape swallows the hex digits after it: "\x80"
// "b" written as one would read as the escape \x80b.
#define R3 "\xEF\xBF\xBD"
// E2 82 is a proper start of a three-byte sequence, so its two bytes share one U+FFFD. ED cannot
// be followed by A0, so the surrogate ED A0 80 breaks after its first byte and gives three.
INSTANTIATE_TEST_SUITE_P(
    Text, Utf8Lossy,
    ::testing::Values(Utf8Case{"Ascii", "corvellan://auth?u=x", "corvellan://auth?u=x"},
                      Utf8Case{"Empty", "", ""},
                      Utf8Case{"MultiByte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      Utf8Case{"Latin1Byte", "caf\xE9", "caf" R3},
                      Utf8Case{"LoneContinuation", "a\x80" "b", "a" R3 "b"},
                      Utf8Case{"TruncatedThreeByte", "\xE2\x82" "x", R3 "x"},
                      Utf8Case{"TruncatedAtEnd", "x\xF0\x9F\x98", "x" R3},
                      Utf8Case{"Overlong", "\xC0\xAF", R3 R3},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", R3 R3 R3},
                      Utf8Case{"AboveMax", "\xF4\x90\x80\x80", R3 R3 R3 R3},
                      Utf8Case{"FF", "\xFF\xFE", R3 R3},
                      // Bytes past the first eight, where ASCII is skipped a word at a time.
                      Utf8Case{"AfterAsciiWords", "https://example.test/\xC3\xA9\xFF" "0123456789",
                               "https://example.test/\xC3\xA9" R3 "0123456789"},
                      Utf8Case{"SequenceAcrossWordEnd", "0123456\xE2\x82\xAC" "89abcdef\xE2\x82",
                               "0123456\xE2\x82\xAC" "89abcdef" R3}),
    [](const auto& p) { return std::string(p.param.name); });
#undef R3

// Each sequence decodes to its code point; an ill-formed one to U+FFFD over the bytes
// that append_utf8_replacing replaces with one U+FFFD.
TEST(Utf8Decode, CodePointAndLength) {
  const struct {
    const char* text;
    char32_t code_point;
    std::size_t length;
  } cases[] = {{"a", U'a', 1},
               {"\xC3\xA9", U'\u00E9', 2},
               {"\xE2\x80\xAF", U'\u202F', 3},
               {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
               {"\xE3\x80\x80x", U'\u3000', 3},
               {"\xE2\x82x", U'\uFFFD', 2},
               {"\xC0\xAF", U'\uFFFD', 1},
               {"\x80", U'\uFFFD', 1}};
  for (const auto& c : cases) {
    const auto decoded = decode_utf8_at(c.text, 0);
    EXPECT_EQ(decoded.code_point, c.code_point) << c.text;
    // The length is how far a caller must advance: 2 for "\xE2\x82x", which leaves the x to be
    // decoded next.
    EXPECT_EQ(decoded.length, c.length) << c.text;
  }
}

}  // namespace
}  // namespace corvellan
