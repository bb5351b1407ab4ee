// SPDX-License-Identifier: MIT
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace corvellan::update {
namespace {

// Reads, writes and orders version texts. parse_version cuts the text from its right end, first
// the build part, then the pre-release part, and hands the pieces to parse_identifiers and
// parse_number, whose first error ends the parse. Identifiers stay as text, so their length is not
// bound by an integer type, and compare works out their numeric order from the digits. The order
// must return equal just for versions that operator== calls identical.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}
// The empty check matters because all_of is true for an empty range.
bool is_numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// <numeric identifier> ::= "0" | <positive digit> <digits>
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return unexpected("empty " + std::string(what) + " version number");
  if (!is_numeric(s)) return unexpected("invalid character in " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0') return unexpected("leading zero in " + std::string(what) + " version number");
  std::uint64_t value = 0;
  // The digits are checked by now, so what is left to fail is the range: 18446744073709551615
  // fits, one more is reported as too large.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size())
    return unexpected(std::string(what) + " version number is too large");
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty. Numeric pre-release
// identifiers must not have leading zeros; build identifiers may.
Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  const std::string what = pre_release ? "pre-release" : "build metadata";
  while (true) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // Catches "a..b", a trailing dot, and a bare "-" or "+" with nothing behind it, since an empty
    // `s` yields one empty identifier.
    if (id.empty()) return unexpected("empty identifier in " + what);
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return unexpected("invalid character in " + what);
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0')
      return unexpected("leading zero in numeric pre-release identifier");
    out.emplace_back(id);
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the same identifier forever.
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Orders two identifiers so that "2" < "10" < "alpha". Equal is returned just for identical texts,
// which keeps compare in step with operator==.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    // Numbers of any length: compare without leading zeros (build identifiers may have
    // them), then by the written form so that only identical texts are equal.
    auto strip = [](std::string_view s) {
      size_t i = s.find_first_not_of('0');
      return i == std::string_view::npos ? std::string_view{} : s.substr(i);
    };
    std::string_view as = strip(a), bs = strip(b);
    // Without leading zeros, the longer number is the larger one: "007" against "12" becomes "7"
    // against "12", so 1 digit against 2. At the same length, text order is also numeric order.
    if (as.size() != bs.size()) return as.size() <=> bs.size();
    if (auto c = as.compare(bs); c != 0) return c <=> 0;
    // The values are equal here and differ at most in leading zeros, so "01" ranks above "1".
    if (a.size() != b.size()) return a.size() <=> b.size();
    return std::strong_ordering::equal;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // The shared identifiers are equal, so the length decides: "alpha" is below "alpha.1", and an
  // empty list is below any other.
  return a.size() <=> b.size();
}

}  // namespace

// Inverse of parse_version: identifiers are written back unchanged, leading zeros of build
// identifiers included, so a parsed version gives its own text again.
std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre_release.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre_release[i];
  }
  for (size_t i = 0; i < build_metadata.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += build_metadata[i];
  }
  return out;
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return unexpected("empty string, expected a semver version");
  Version v;
  std::string_view rest = text;
  // The build part starts at the first "+", the pre-release part at the first "-"
  // before it ("-" may occur inside identifiers).
  std::string_view build;
  // The "+" has to be looked for first. In "1.0.0+a-b" the dash belongs to the build part, and a
  // search for "-" first would take "b" as a pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    auto ids = parse_identifiers(build, false);
    if (!ids) return unexpected(ids.error());
    v.build_metadata = std::move(*ids);
  }
  // Cuts at the first dash, so "1.0.0-a-b" has the single pre-release identifier "a-b".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto ids = parse_identifiers(rest.substr(dash + 1), true);
    if (!ids) return unexpected(ids.error());
    v.pre_release = std::move(*ids);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
    // The missing dot means the next number is absent, hence names[i + 1]: "1.2" is reported as
    // ending before the patch number. The index stays within the array because i is below 2 here.
    if (i < 2 && dot == std::string_view::npos)
      return unexpected("unexpected end of input while parsing " + std::string(names[i + 1]) + " version number");
    auto n = parse_number(rest.substr(0, dot), names[i]);
    if (!n) return unexpected(n.error());
    *parts[i] = *n;
    if (i < 2) rest.remove_prefix(dot + 1);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  // A pre-release version has lower precedence than the associated normal version.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Two versions without a pre-release part compare equal here and go on to the build parts.
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  return compare_identifiers(a.build_metadata, b.build_metadata);
}

}  // namespace corvellan::update
