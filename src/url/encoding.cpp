// SPDX-License-Identifier: MIT
#include "url/encoding.h"

namespace corvellan::url::detail {

// Copies each run of bytes outside the set with one append and encodes the byte that ends the run:
// "a b" with kPath gives "a", then "%20", then "b".
void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t j = i;
    while (j < in.size() && !in_set(static_cast<unsigned char>(in[j]), set)) ++j;
    out.append(in.data() + i, j - i);
    if (j < in.size()) {
      append_percent_byte(out, static_cast<unsigned char>(in[j]));
      ++j;
    }
    i = j;
  }
}

void append_percent_decoded(std::string& out, std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    // Both digits must lie inside the input and be hexadecimal. Otherwise the "%" is copied as it
    // stands and the bytes after it are read afresh, so "%4" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < in.size()) {
      const int hi = hex_value(static_cast<unsigned char>(in[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(in[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace corvellan::url::detail
