// SPDX-License-Identifier: MIT
#include "ui/page_colour.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/fd.h"
#include "common/system.h"
#include "url/encoding.h"

namespace corvellan::ui {
namespace {

// Converts a colour to the short text kept in the data directory and back, and parses the rgb()
// and rgba() strings a page reports. Storing formats the colour, writes it to a temporary file and
// renames that over the old one. Loading reads a bounded number of bytes and hands them to the
// strict parser, so a damaged file gives no colour rather than a wrong one. No state is held
// between calls except the file itself.
std::optional<std::uint8_t> hex_byte(std::string_view two) {
  const int high = url::detail::hex_value(static_cast<unsigned char>(two[0]));
  const int low = url::detail::hex_value(static_cast<unsigned char>(two[1]));
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A channel of a computed colour: an integer 0..255 as the engine serialises it.
std::optional<std::uint8_t> channel(std::string_view s) {
  s = trim_blanks(s);
  unsigned value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character that is no digit, so the end check refuses "12.5" or
  // "50%", and a value such as 256 fails the range check instead of wrapping to 0 in the cast.
  if (error != std::errc() || end != s.data() + s.size() || s.empty() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::string page_colour_text(Rgb colour) {
  // Seven characters and the terminating null fit; 255, 128, 0 becomes "#ff8000".
  char text[9];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return std::string(text) + "\n";
}

std::optional<Rgb> read_page_colour_text(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The exact length guarantees two characters to each hex_byte call below, which indexes them
  // unchecked.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  auto red = hex_byte(text.substr(1, 2));
  auto green = hex_byte(text.substr(3, 2));
  auto blue = hex_byte(text.substr(5, 2));
  if (!red || !green || !blue) return std::nullopt;
  return Rgb{*red, *green, *blue};
}

std::optional<Rgb> computed_css_colour(std::string_view text) {
  std::size_t channels = 3;
  if (text.starts_with("rgba(")) {
    text.remove_prefix(5);
    channels = 4;
  } else if (text.starts_with("rgb(")) {
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  if (!text.ends_with(")")) return std::nullopt;
  text.remove_suffix(1);
  std::string_view parts[4];
  for (std::size_t i = 0; i < channels; ++i) {
    const std::size_t comma = text.find(',');
    const bool last = i + 1 == channels;
    // A comma must follow every part but the last: "rgb(1, 2)" fails at the second part for lack
    // of one, "rgb(1, 2, 3, 4)" at the third for having one.
    if (last != (comma == std::string_view::npos)) return std::nullopt;
    parts[i] = text.substr(0, comma);
    text = last ? std::string_view() : text.substr(comma + 1);
  }
  auto red = channel(parts[0]);
  auto green = channel(parts[1]);
  auto blue = channel(parts[2]);
  if (!red || !green || !blue) return std::nullopt;
  // rgba() is what the engine writes for any alpha below 1, so it is never opaque;
  // "1" is accepted all the same.
  if (channels == 4 && trim_blanks(parts[3]) != "1") return std::nullopt;
  return Rgb{*red, *green, *blue};
}

std::optional<Rgb> load_page_colour(const std::string& dir) {
  const std::string path = dir + "/" + kPageColourFile;
  // O_NONBLOCK keeps the open from hanging on a FIFO before fstat can refuse it; O_NOFOLLOW makes
  // it fail on a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kPageColourFileMax)) {
    return std::nullopt;
  }
  // One byte beyond the limit, so a file that grew after fstat shows up as too long instead of
  // being cut to fit.
  char buffer[kPageColourFileMax + 1];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kPageColourFileMax) return std::nullopt;  // grew while read
  return read_page_colour_text(std::string_view(buffer, size));
}

std::optional<std::string> store_page_colour(const std::string& dir, Rgb colour) {
  const std::string path = dir + "/" + kPageColourFile;
  // In the same directory, since rename cannot cross file systems; mkostemp replaces the X's in
  // place, so this string then holds the real name.
  std::string temporary = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return "cannot write " + path + ": " + os_error(errno);
  const std::string text = page_colour_text(colour);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before unlink can change errno; a write of 0 bytes sets none, hence EIO.
      const int err = n < 0 ? errno : EIO;
      ::unlink(temporary.c_str());
      return "cannot write " + path + ": " + os_error(err);
    }
    written += static_cast<std::size_t>(n);
  }
  // No fsync: after a crash the file may be empty or gone, which reads as no colour.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return "cannot write " + path + ": " + os_error(err);
  }
  return std::nullopt;
}

}  // namespace corvellan::ui
