// SPDX-License-Identifier: MIT
#pragma once
// Byte strings from the operating system (argument vectors, directories) as UTF-8 text.

#include <string>
#include <string_view>

namespace corvellan::instance {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above
// U+10FFFF).
bool is_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8 the way the WHATWG Encoding Standard's UTF-8 decoder does:
// every maximal ill-formed subsequence becomes one U+FFFD; well-formed input is returned
// unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvellan::instance
