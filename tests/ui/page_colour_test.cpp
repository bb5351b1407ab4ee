// SPDX-License-Identifier: MIT
#include "ui/page_colour.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace corvellan::ui {
namespace {

// Follows a page colour from text to disk: computed_css_colour reads the CSS form,
// page_colour_text and read_page_colour_text write and read the "#rrggbb" form, and
// store_page_colour and load_page_colour keep it in a file. Text that does not fit exactly gives
// no colour rather than a guess. The file tests work in a fresh temporary folder each, first with
// sound content and then with damaged or unusual entries in the file's place.
struct TextCase {
  const char* name;
  std::string_view text;
  std::optional<Rgb> expected;
};

class ComputedCssColour : public testing::TestWithParam<TextCase> {};

TEST_P(ComputedCssColour, Reads) { EXPECT_EQ(computed_css_colour(GetParam().text), GetParam().expected); }

// Alpha is accepted only when it is fully opaque: "rgba(1, 2, 3, 1)" gives a colour, 0.5 and 0
// give none. Channels must be whole numbers from 0 to 255 and are never clamped, so 256 and -1 are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Css, ComputedCssColour,
    testing::Values(TextCase{"rgb", "rgb(18, 52, 86)", Rgb{18, 52, 86}},
                    TextCase{"rgb_without_blanks", "rgb(0,255,7)", Rgb{0, 255, 7}},
                    TextCase{"rgba_opaque", "rgba(1, 2, 3, 1)", Rgb{1, 2, 3}},
                    TextCase{"rgba_translucent", "rgba(1, 2, 3, 0.5)", std::nullopt},
                    TextCase{"transparent", "rgba(0, 0, 0, 0)", std::nullopt},
                    TextCase{"channel_over_255", "rgb(256, 0, 0)", std::nullopt},
                    TextCase{"negative_channel", "rgb(-1, 0, 0)", std::nullopt},
                    TextCase{"fractional_channel", "rgb(1.5, 0, 0)", std::nullopt},
                    TextCase{"two_channels", "rgb(1, 2)", std::nullopt},
                    TextCase{"four_channels_in_rgb", "rgb(1, 2, 3, 4)", std::nullopt},
                    TextCase{"unclosed", "rgb(1, 2, 3", std::nullopt},
                    TextCase{"keyword", "white", std::nullopt},
                    TextCase{"colour_function", "color(srgb 1 0 0)", std::nullopt},
                    TextCase{"empty", "", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class PageColourText : public testing::TestWithParam<TextCase> {};

TEST_P(PageColourText, Reads) { EXPECT_EQ(read_page_colour_text(GetParam().text), GetParam().expected); }

// One line end may follow the six digits, but not two. The NUL row passes its length because a
// plain literal would end at the first NUL; its 8 bytes are as many as "#12abEF" with a line end,
// so a length check alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    File, PageColourText,
    testing::Values(TextCase{"with_line_end", "#12abEF\n", Rgb{0x12, 0xab, 0xef}},
                    TextCase{"without_line_end", "#000000", Rgb{0, 0, 0}},
                    TextCase{"two_line_ends", "#000000\n\n", std::nullopt},
                    TextCase{"short", "#12345\n", std::nullopt},
                    TextCase{"long", "#1234567\n", std::nullopt},
                    TextCase{"no_hash", "1234567\n", std::nullopt},
                    TextCase{"not_hex", "#12345g\n", std::nullopt},
                    TextCase{"cut_short_by_a_crash", "", std::nullopt},
                    TextCase{"nul_bytes", std::string_view("\0\0\0\0\0\0\0\n", 8), std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Ties the writer to the reader, so that a change of format in one of them alone fails here.
TEST(PageColourText, RoundTrips) {
  for (const Rgb colour : {Rgb{0, 0, 0}, Rgb{255, 255, 255}, Rgb{18, 52, 86}}) {
    EXPECT_EQ(read_page_colour_text(page_colour_text(colour)), colour);
  }
}

// --- the file ------------------------------------------------------------------------

class PageColourFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvellan-colour-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / kPageColourFile; }
  void write(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }

  fs::path dir_;
};

TEST_F(PageColourFile, StoredColourIsLoadedAndReplacedWhole) {
  // A missing file is the normal first start and simply means no colour.
  EXPECT_EQ(load_page_colour(dir_), std::nullopt);
  // store_page_colour returns an optional error, so nullopt here means success, while from
  // load_page_colour it means no colour.
  ASSERT_EQ(store_page_colour(dir_, Rgb{18, 52, 86}), std::nullopt);
  EXPECT_EQ(load_page_colour(dir_), (Rgb{18, 52, 86}));
  ASSERT_EQ(store_page_colour(dir_, Rgb{1, 2, 3}), std::nullopt);
  EXPECT_EQ(load_page_colour(dir_), (Rgb{1, 2, 3}));
  // Written beside and renamed: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

struct Damage {
  const char* name;
  // Gets the full path of the colour file, which does not exist yet, and puts something unusable
  // there.
  std::function<void(const fs::path& file)> arrange;
};

// Takes the parameter through WithParamInterface because PageColourFile already derives from
// testing::Test; TestWithParam would bring in a second copy of that base.
class DamagedPageColourFile : public PageColourFile, public testing::WithParamInterface<Damage> {};

// For the FIFO row, returning at all is part of the check: a plain blocking open for reading would
// wait for a writer that never comes.
TEST_P(DamagedPageColourFile, IsIgnored) {
  GetParam().arrange(file());
  EXPECT_EQ(load_page_colour(dir_), std::nullopt);
  // and replaced by the next colour remembered
  if (!fs::is_directory(file())) {
    // Loading ignores a link, so reading the new colour back in that row shows that the link
    // itself was replaced and not written through. A directory is left out because a file cannot
    // be renamed over it.
    ASSERT_EQ(store_page_colour(dir_, Rgb{9, 8, 7}), std::nullopt);
    EXPECT_EQ(load_page_colour(dir_), (Rgb{9, 8, 7}));
  }
}

// The oversized row begins with a valid line followed by 1 << 20, or 1048576, more bytes; a reader
// that looked only at the first 8 bytes would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedPageColourFile,
    testing::Values(
        Damage{"garbage", [](const fs::path& f) { std::ofstream(f) << "not a colour\n"; }},
        Damage{"empty", [](const fs::path& f) { std::ofstream{f}; }},
        Damage{"oversized_starting_with_a_colour",
               [](const fs::path& f) { std::ofstream(f) << "#123456\n" << std::string(1 << 20, 'x'); }},
        Damage{"directory", [](const fs::path& f) { fs::create_directory(f); }},
        Damage{"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        Damage{"link_to_a_colour", [](const fs::path& f) {
                 // The target holds a valid colour, so the row fails if loading follows the link.
                 std::ofstream(f.string() + "-target") << "#123456\n";
                 fs::create_symlink(f.string() + "-target", f);
               }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace corvellan::ui
