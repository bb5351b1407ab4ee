# SPDX-License-Identifier: MIT
# Writes OUTPUT, a header with the raw RGBA icon bytes of INPUT (made by icon_rgba),
# after checking that their length is WIDTH x HEIGHT x 4.
file(SIZE "${INPUT}" size)
math(EXPR expected "${WIDTH} * ${HEIGHT} * 4")
if(NOT size EQUAL expected)
  message(FATAL_ERROR "window icon ${INPUT}: ${size} bytes, expected ${WIDTH}x${HEIGHT}x4 = ${expected}")
endif()
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the window icon; do not edit.\n#pragma once\n#include <cstdint>\n"
  "namespace corvellan::embedded {\n"
  "inline constexpr int window_icon_width = ${WIDTH};\n"
  "inline constexpr int window_icon_height = ${HEIGHT};\n"
  "inline constexpr std::uint8_t window_icon_rgba[] = {${body}};\n"
  "}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
