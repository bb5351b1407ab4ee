// SPDX-License-Identifier: MIT
#include "wpt_data.h"

#include <fstream>
#include <sstream>

namespace corvellan::url::test {
namespace {

// Loads JSON test tables whose strings may hold unpaired surrogate escapes, and derives test names
// from their inputs. The raw text is rewritten before parsing, since the parser rejects such
// escapes. Each one becomes a marker escape, which parsing turns into the UTF-8 bytes that are
// later searched for in the decoded strings.
constexpr std::string_view kMarkerEscape = "\\uDBFF\\uDFFE";  // U+10FFFE
constexpr std::string_view kMarkerUtf8 = "\xF4\x8F\xBF\xBE";

// Returns the 16-bit value of the four hex digits, or -1 when the text is too short, lacks the 'u'
// or has a non-hex digit.
int escape_value(std::string_view text, std::size_t i) {
  // text[i] is the backslash of a "\uXXXX" escape, or not.
  if (i + 6 > text.size() || text[i + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = text[k];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    const int value = escape_value(text, i);
    if (value >= 0xD800 && value <= 0xDBFF) {
      const int low = escape_value(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        // The loop's own increment adds the twelfth character of the pair; a lone escape likewise
        // skips 5 + 1.
        i += 11;
      } else {
        out.append(kMarkerEscape);
        i += 5;
      }
    } else if (value >= 0xDC00 && value <= 0xDFFF) {
      out.append(kMarkerEscape);
      i += 5;
    } else {
      // Any other escape: copy the backslash and the escaped character together.
      out.push_back(text[i]);
      if (i + 1 < text.size()) out.push_back(text[++i]);
    }
  }
  return out;
}

}  // namespace

std::string wpt_dir() { return CORVELLAN_SOURCE_DIR "/../shared/testdata/url"; }

std::optional<nlohmann::json> read_json(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  // With exceptions off, a syntax error yields a discarded value, checked below.
  auto json = nlohmann::json::parse(replace_lone_surrogates(text.str()), nullptr, false);
  if (json.is_discarded()) {
    error = "not valid JSON: " + path;
    return std::nullopt;
  }
  return json;
}

// Expects a string decoded by the parser, where the marker is four bytes, not the raw file text.
bool has_lone_surrogate(std::string_view text) { return text.find(kMarkerUtf8) != std::string_view::npos; }

std::string case_name(std::string_view input, std::size_t index) {
  std::string name;
  for (char c : input) {
    if (name.size() >= 48) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      name.push_back(c);
    } else if (name.empty() || name.back() != '_') {
      name.push_back('_');
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return "r" + std::to_string(index) + (name.empty() ? "" : "_" + name);
}

}  // namespace corvellan::url::test
