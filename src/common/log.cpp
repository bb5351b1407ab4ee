// SPDX-License-Identifier: MIT
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/utf8.h"

namespace corvellan {
namespace {

void append_hex_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(escaped, 4);
}

// C1 controls, and the characters of the Unicode Bidirectional Algorithm that change
// the order in which the text after them is shown (UAX #9: implicit marks, explicit
// embeddings, overrides and isolates).
constexpr bool is_escaped_code_point(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const DecodedCodePoint decoded = decode_utf8_at(text, i);
      const std::string_view sequence = text.substr(i, decoded.length);
      const bool ill_formed = decoded.code_point == U'\uFFFD' && sequence != "\xEF\xBF\xBD";
      for (char b : sequence) {
        const auto sequence_byte = static_cast<unsigned char>(b);
        // Without UTF-8 decoding, a terminal takes a lone byte 0x80..0x9F as a C1 control.
        if (ill_formed ? (sequence_byte >= 0x80 && sequence_byte <= 0x9F) : is_escaped_code_point(decoded.code_point)) {
          append_hex_escape(out, sequence_byte);
        } else {
          out.push_back(b);
        }
      }
      i += decoded.length;
      continue;
    }
    ++i;
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      append_hex_escape(out, byte);
    }
  }
  return out;
}

void log_line(std::string_view line) {
  std::string buf = escape_controls(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace corvellan
