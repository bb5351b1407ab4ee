// SPDX-License-Identifier: MIT
#pragma once
// The desk page's background colour, remembered across starts so that the window shows
// it from its first frame instead of the engine's white while the page is on its way.
// The text forms are pure; reading and writing the file are the adapter's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvellan::ui {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The file in the data directory, and the most it may hold: a longer file is not ours.
inline constexpr const char* kPageColourFile = "page-colour";
inline constexpr std::size_t kPageColourFileMax = 64;

// The file's text: "#rrggbb" and a line end.
std::string page_colour_text(Rgb colour);
// The colour a file's text names: exactly "#rrggbb" (hex digits of either case) with one
// optional line end; anything else (empty, damaged, longer) is nothing.
std::optional<Rgb> read_page_colour_text(std::string_view text);

// An opaque colour from a computed CSS colour as getComputedStyle gives it, "rgb(r, g,
// b)" or "rgba(r, g, b, a)" with a = 1. A translucent or transparent colour (a < 1), or
// any other text, is nothing: what shows through it is not the page's.
std::optional<Rgb> computed_css_colour(std::string_view text);

// The colour remembered in `dir`, or nothing when there is none or the file is damaged,
// oversized, a link or not a regular file.
std::optional<Rgb> load_page_colour(const std::string& dir);
// Remembers `colour` in `dir`: a new file written whole, then renamed over the old one,
// so a reader sees the old colour or the new, never a part. The system's error text on
// failure.
std::optional<std::string> store_page_colour(const std::string& dir, Rgb colour);

}  // namespace corvellan::ui
