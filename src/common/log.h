// SPDX-License-Identifier: MIT
#pragma once
#include <string>
#include <string_view>

namespace corvellan {
// Writes one diagnostic line on standard error in a single write, so lines from
// different threads never interleave. The line stays one line whatever the values it
// quotes hold: control characters (C0, DEL) are written escaped (see escape_controls).
void log_line(std::string_view line);

// `text` with each C0 control character and DEL written as an escape: "\n", "\r", "\t",
// or "\x" and two lower-case hex digits. Everything else, non-ASCII bytes included, is
// kept.
std::string escape_controls(std::string_view text);
}  // namespace corvellan
