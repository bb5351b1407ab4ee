// SPDX-License-Identifier: MIT
// The application/x-www-form-urlencoded parser of the URL Standard.

#include "common/utf8.h"
#include "url/encoding.h"
#include "url/url.h"

namespace corvellan::url {
namespace {

// Replaces "+" by space, percent-decodes and UTF-8 decodes (with U+FFFD) `in`.
std::string decode_form_component(std::string_view in, std::string& scratch) {
  // The caller owns the scratch buffer so that its capacity carries over between components. The
  // result is a separate string and survives the next call.
  scratch.clear();
  // This must come before percent-decoding, or the "+" that "%2B" stands for would turn into a
  // space as well.
  for (char c : in) scratch.push_back(c == '+' ? ' ' : c);
  std::string bytes;
  bytes.reserve(scratch.size());
  detail::append_percent_decoded(bytes, scratch);
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  append_utf8_replacing(out, bytes);
  return out;
}

// Calls `each(name_text, value_text)` for every non-empty "&"-separated sequence.
template <typename F>
void for_each_sequence(std::string_view input, F&& each) {
  std::size_t start = 0;
  // At start == size, after a trailing "&" or for empty input, one last empty sequence is found
  // and skipped; start then becomes size + 1 and the loop ends.
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    const std::string_view bytes = input.substr(start, amp - start);
    if (!bytes.empty()) {
      // The first "=" splits, so "a=b=c" has the name "a" and the value "b=c". Without "=" the
      // whole sequence is the name and the value is empty.
      const std::size_t eq = bytes.find('=');
      const std::string_view name = eq == std::string_view::npos ? bytes : bytes.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : bytes.substr(eq + 1);
      // The callback returns false to end the walk early, as first_form_value does at its match.
      if (!each(name, value)) return;
    }
    start = amp + 1;
  }
}

}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  detail::append_percent_decoded(out, input);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string scratch;
  for_each_sequence(input, [&](std::string_view name, std::string_view value) {
    std::string decoded_name = decode_form_component(name, scratch);
    out.emplace_back(std::move(decoded_name), decode_form_component(value, scratch));
    return true;
  });
  return out;
}

std::optional<std::string> first_form_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  std::string scratch;
  for_each_sequence(query, [&](std::string_view raw_name, std::string_view raw_value) {
    // Names are compared after decoding, so "a%62=1" is found under "ab".
    if (decode_form_component(raw_name, scratch) != name) return true;
    found = decode_form_component(raw_value, scratch);
    return false;
  });
  return found;
}

}  // namespace corvellan::url
