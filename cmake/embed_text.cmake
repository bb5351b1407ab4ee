# SPDX-License-Identifier: MIT
# Writes OUTPUT, a header that holds INPUT's bytes as `inline constexpr std::string_view NAME`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n#pragma once\n#include <string_view>\n"
  "namespace corvellan::embedded {\n"
  "inline constexpr char ${NAME}_bytes[] = {${body} '\\0'};\n"
  "inline constexpr std::string_view ${NAME}{${NAME}_bytes, ${size}};\n"
  "}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
