// SPDX-License-Identifier: MIT
#pragma once
#include <string_view>

namespace corvellan {
// Writes one diagnostic line on standard error in a single write, so lines from
// different threads never interleave. Newlines inside `line` are written as-is.
void log_line(std::string_view line);
}  // namespace corvellan
