// SPDX-License-Identifier: MIT
// Bus names from the identifier, and argument bytes as UTF-8 text.
#include <gtest/gtest.h>

#include <string>

#include "instance/bus_names.h"
#include "instance/text.h"

namespace corvellan::instance {
namespace {

// Checks that the bus name is the identifier plus a fixed suffix and that the object path is
// derived from that full name, then runs one parameterised test over byte strings and their lossy
// UTF-8 text. Each row supplies input and expected output, and the same pair also yields the
// expected validity answer, so rows carry no separate flag.
TEST(BusNames, FormedFromTheIdentifier) {
  EXPECT_EQ(well_known_name("org.corvellan.desktop"), "org.corvellan.desktop.SingleInstance");
  EXPECT_EQ(object_path("org.corvellan.desktop.SingleInstance"), "/org/corvellan/desktop/SingleInstance");
  // The name keeps '-', the path has '_' in its place.
  EXPECT_EQ(well_known_name("org.my-app.x"), "org.my-app.x.SingleInstance");
  EXPECT_EQ(object_path("org.my-app.x.SingleInstance"), "/org/my_app/x/SingleInstance");
  // A leading dot must not produce a second slash: "//a/b" would hold an empty element, which
  // D-Bus does not accept in a path.
  EXPECT_EQ(object_path(".a.b"), "/a/b");
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string text;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Lossy : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8_lossy(c.bytes), c.text);
  // Text is well-formed exactly when it comes back unchanged, so "caf\xE9", which gains a
  // replacement character, must also be reported as not UTF-8.
  EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.text);
}

// U+FFFD as a macro, because only literals join with their neighbours at compile time. A truncated
// but valid prefix such as E2 82 gives one of these; F4 90 80 80 gives four, since 90 cannot
// follow F4 and each byte then stands alone.
#define R3 "\xEF\xBF\xBD"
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
                      Utf8Case{"FF", "\xFF\xFE", R3 R3}),
    [](const auto& p) { return std::string(p.param.name); });
#undef R3

}  // namespace
}  // namespace corvellan::instance
