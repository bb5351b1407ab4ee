// SPDX-License-Identifier: MIT
#pragma once
#include <string>
#include <string_view>

namespace corvellan {
// Writes one diagnostic line on standard error in a single write, so lines from
// different threads never interleave. The line stays one line, and shows what it
// quotes, whatever the values it quotes hold: control and direction-changing
// characters are written escaped (see escape_controls).
void log_line(std::string_view line);

// `text` with these written as escapes: each C0 control character and DEL ("\n", "\r",
// "\t", or "\x" and two lower-case hex digits); each C1 control character (U+0080 to
// U+009F, which a terminal may take as ESC sequences, U+009B as CSI); and the
// bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), which would show the rest of the line in another
// order. The latter two are written as "\x" escapes of their UTF-8 bytes (U+009B as
// "\xc2\x9b"), as is a byte 0x80 to 0x9F outside any well-formed UTF-8 sequence.
// Everything else, other non-ASCII text and ill-formed bytes included, is kept.
std::string escape_controls(std::string_view text);
}  // namespace corvellan
