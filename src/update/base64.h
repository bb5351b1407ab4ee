// SPDX-License-Identifier: MIT
#pragma once
// Base64 decoding, standard alphabet with canonical "=" padding (RFC 4648, section 4).

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvellan::update {

// Decodes `text`. Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid input
// length: {length}", "Invalid padding", "Invalid last symbol {byte}, offset {offset}."
// (bytes written as decimal numbers).
Result<std::string> base64_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);

}  // namespace corvellan::update
