// SPDX-License-Identifier: MIT
#pragma once
// Percent-encoding helpers shared by the URL parser, the host parser and the
// form-urlencoded parser. Internal to src/url. UTF-8 checking and decoding is in
// common/utf8.h.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvellan::url::detail {

// The URL Standard's percent-encode sets, one bit each in a byte table.
enum class EncodeSet : std::uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

namespace table {
constexpr bool is_one_of(int c, std::string_view set) {
  for (char s : set) {
    if (static_cast<unsigned char>(s) == c) return true;
  }
  return false;
}

constexpr std::array<std::uint8_t, 256> make() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    // C0 control percent-encode set: C0 controls and every code point above U+007E.
    if (c < 0x20 || c > 0x7E) bits = 0x3F;
    // Fragment set: C0 control set and space, ", <, >, `.
    if (c == ' ' || is_one_of(c, "\"<>`")) bits |= 2;
    // Query set: C0 control set and space, ", #, <, >; the path and userinfo sets
    // contain it.
    if (c == ' ' || is_one_of(c, "\"#<>")) bits |= 4 | 8 | 16 | 32;
    // Special-query set: query set and '.
    if (c == '\'') bits |= 8;
    // Path set: query set and ?, ^, `, {, }.
    if (is_one_of(c, "?^`{}")) bits |= 16 | 32;
    // Userinfo set: path set and /, :, ;, =, @, [ to ^, |.
    if (is_one_of(c, "/:;=@[\\]|")) bits |= 32;
    t[static_cast<std::size_t>(c)] = bits;
  }
  return t;
}
inline constexpr std::array<std::uint8_t, 256> kSets = make();
}  // namespace table

inline bool in_set(unsigned char c, EncodeSet set) {
  return (table::kSets[c] & static_cast<std::uint8_t>(set)) != 0;
}

inline void append_percent_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char enc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
  out.append(enc, 3);
}

// Appends the byte, percent-encoded when it is in `set`. Input is UTF-8, so encoding
// each byte of a code point gives the URL Standard's "UTF-8 percent-encode".
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    append_percent_byte(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set);

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `in` (byte sequence to byte sequence) and appends to `out`.
void append_percent_decoded(std::string& out, std::string_view in);

}  // namespace corvellan::url::detail
