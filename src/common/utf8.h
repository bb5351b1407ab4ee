// SPDX-License-Identifier: MIT
#pragma once
// UTF-8 checking and decoding for every part of the program: URL input, form data,
// argument vectors, environment values, signature files.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvellan {

// True when `in` is well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view in);

// Appends `in` decoded as UTF-8 the way the WHATWG Encoding Standard's UTF-8 decoder
// does (without BOM handling): every maximal ill-formed subsequence becomes one U+FFFD,
// well-formed input is appended unchanged. `in` must not view `out`.
void append_utf8_replacing(std::string& out, std::string_view in);

// The code point whose UTF-8 sequence starts at in[i] (i < in.size()) and the number of
// bytes it takes; an ill-formed sequence reads as U+FFFD over its maximal ill-formed
// prefix, as in append_utf8_replacing.
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;
};
DecodedCodePoint decode_utf8_at(std::string_view in, std::size_t i);

// `in` decoded as by append_utf8_replacing.
std::string utf8_lossy(std::string_view in);

}  // namespace corvellan
