// SPDX-License-Identifier: MIT
#pragma once
// Semantic versions (https://semver.org, version 2.0.0). One grammar, `scan`, usable at
// compile time (the configured version is checked with static_assert) and at run time
// (`parse`, for versions announced by the update feed); one type, `Version`; and the
// precedence order. Pure: no I/O.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/result.h"

namespace corvellan::semver {

// Where the parts of a version text lie, or why the text is not a version. The views
// point into the scanned text.
struct Scan {
  std::string_view error;  // empty when the text is a version
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre_release;     // without "-", empty when none
  std::string_view build_metadata;  // without "+", empty when none

  constexpr bool ok() const { return error.empty(); }
};

namespace detail {

constexpr bool is_identifier_char(char c) { return is_ascii_digit(c) || is_ascii_alpha(c) || c == '-'; }

// <numeric identifier> ::= "0" | <positive digit> <digits>, read from text[i...].
constexpr std::string_view number(std::string_view text, std::size_t& i, std::uint64_t& out) {
  const std::size_t start = i;
  out = 0;
  while (i < text.size() && is_ascii_digit(text[i])) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (out > (UINT64_MAX - digit) / 10) return "version number is too large";
    out = out * 10 + digit;
    ++i;
  }
  if (i == start) return "expected a version number";
  if (text[start] == '0' && i - start > 1) return "leading zero in a version number";
  return {};
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]. Numeric pre-release identifiers
// may not have leading zeros; build identifiers may.
constexpr std::string_view identifiers(std::string_view part, bool pre_release) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= part.size(); ++i) {
    if (i < part.size() && part[i] != '.') {
      if (!is_identifier_char(part[i])) {
        return pre_release ? "invalid character in pre-release" : "invalid character in build metadata";
      }
      continue;
    }
    if (i == start) return pre_release ? "empty identifier in pre-release" : "empty identifier in build metadata";
    bool numeric = true;
    for (std::size_t k = start; k < i; ++k) numeric = numeric && is_ascii_digit(part[k]);
    if (pre_release && numeric && i - start > 1 && part[start] == '0') {
      return "leading zero in numeric pre-release identifier";
    }
    start = i + 1;
  }
  return {};
}

}  // namespace detail

// MAJOR.MINOR.PATCH, then optionally "-" and the pre-release identifiers, then
// optionally "+" and the build identifiers; the whole text, with no "v" in front and no
// blanks around it.
constexpr Scan scan(std::string_view text) {
  Scan s;
  if (text.empty()) return s.error = "empty string, expected a semantic version", s;
  std::size_t i = 0;
  std::uint64_t* parts[] = {&s.major, &s.minor, &s.patch};
  constexpr std::string_view kEnded[] = {"unexpected end of input while parsing minor version number",
                                         "unexpected end of input while parsing patch version number"};
  constexpr std::string_view kNoDot[] = {"unexpected character after the major version number",
                                         "unexpected character after the minor version number"};
  for (int n = 0; n < 3; ++n) {
    if (auto e = detail::number(text, i, *parts[n]); !e.empty()) return s.error = e, s;
    if (n < 2) {
      if (i >= text.size()) return s.error = kEnded[n], s;
      if (text[i] != '.') return s.error = kNoDot[n], s;
      ++i;
    }
  }
  // The pre-release part runs to the first "+" ("-" may occur inside identifiers).
  if (i < text.size() && text[i] == '-') {
    const std::size_t begin = ++i;
    while (i < text.size() && text[i] != '+') ++i;
    s.pre_release = text.substr(begin, i - begin);
    if (auto e = detail::identifiers(s.pre_release, true); !e.empty()) return s.error = e, s;
  }
  if (i < text.size() && text[i] == '+') {
    s.build_metadata = text.substr(i + 1);
    if (auto e = detail::identifiers(s.build_metadata, false); !e.empty()) return s.error = e, s;
    i = text.size();
  }
  if (i != text.size()) return s.error = "unexpected character after the patch version", s;
  return s;
}

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;     // dot-separated identifiers after "-"
  std::vector<std::string> build_metadata;  // dot-separated identifiers after "+"

  // "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
  std::string to_string() const;

  // Identical in all five parts.
  friend bool operator==(const Version&, const Version&) = default;
};

// The version of a text `scan` accepts; its error text otherwise.
Result<Version> parse(std::string_view text);

// Semantic-version precedence, extended by one last step so that the order is total:
// major, minor and patch as numbers; a version with a pre-release part is lower than
// the same version without one; pre-release identifiers one by one (numeric ones as
// numbers and below alphanumeric ones, alphanumeric ones as ASCII text, a shorter list
// lower when all shared identifiers are equal); when all of that is equal, the build
// parts are compared identifier by identifier in the same way (no build part lowest).
// Zero only for identical versions.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return compare(a, b) > 0; }

}  // namespace corvellan::semver
