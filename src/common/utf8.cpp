// SPDX-License-Identifier: MIT
#include "common/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvellan {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Index of the first non-ASCII byte of `in` at or after `i`, or in.size(). Most text
// handled here is ASCII, so it is skipped eight bytes at a time.
std::size_t skip_ascii(std::string_view in, std::size_t i) {
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in.data() + i, 8);
    if ((word & kHighs) != 0) break;
  }
  while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) ++i;
  return i;
}

// Length of the well-formed UTF-8 sequence at in[i], or the length of its maximal
// ill-formed prefix as a negative number (at least one byte). As in the Encoding
// Standard's decoder, a sequence stops at the first byte outside the expected range,
// and that byte is not consumed.
int utf8_sequence(std::string_view in, std::size_t i) {
  const auto b = static_cast<unsigned char>(in[i]);
  if (b < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // no overlongs
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;  // no overlongs
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= in.size()) return -static_cast<int>(j - i);
    const auto c = static_cast<unsigned char>(in[j]);
    if (c < lo || c > hi) return -static_cast<int>(j - i);
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view in) {
  std::size_t i = 0;
  while ((i = skip_ascii(in, i)) < in.size()) {
    const int n = utf8_sequence(in, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

void append_utf8_replacing(std::string& out, std::string_view in) {
  // Well-formed runs are appended whole; `start` is where the current run begins.
  std::size_t start = 0;
  std::size_t i = 0;
  while ((i = skip_ascii(in, i)) < in.size()) {
    const int n = utf8_sequence(in, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    out.append(in.substr(start, i - start));
    out.append(kReplacement);
    i += static_cast<std::size_t>(-n);
    start = i;
  }
  out.append(in.substr(start));
}

DecodedCodePoint decode_utf8_at(std::string_view in, std::size_t i) {
  const int n = utf8_sequence(in, i);
  if (n < 0) return {U'\uFFFD', static_cast<std::size_t>(-n)};
  const auto b = [&](int k) { return static_cast<char32_t>(static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)])); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  append_utf8_replacing(out, in);
  return out;
}

}  // namespace corvellan
