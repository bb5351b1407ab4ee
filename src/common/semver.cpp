// SPDX-License-Identifier: MIT
#include "common/semver.h"

#include <algorithm>

namespace corvellan::semver {
namespace {

// Turns version text into an owned Version and back, and puts versions in a total order. Parsing
// leaves validation to scan and only splits the two dotted parts into identifiers. Comparison goes
// from the three numbers to the identifier lists, which share one routine for pre-release and
// build parts; it relies on identifiers being non-empty, as scan ensures.
bool is_numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

// An empty part gives an empty list, not one empty identifier, which is how compare recognises a
// missing pre-release; "rc.1" gives "rc" and "1".
std::vector<std::string> split(std::string_view part) {
  std::vector<std::string> out;
  if (part.empty()) return out;
  while (true) {
    const std::size_t dot = part.find('.');
    out.emplace_back(part.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    part.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    // Numbers of any length: compare without leading zeros (build identifiers may have
    // them), then by the written form so that only identical texts are equal.
    auto strip = [](std::string_view s) {
      // A text of zeros only strips to empty, so "0" and "00" tie here and are told apart by
      // written length.
      const std::size_t i = s.find_first_not_of('0');
      return i == std::string_view::npos ? std::string_view{} : s.substr(i);
    };
    const std::string_view as = strip(a), bs = strip(b);
    // Without leading zeros the longer number is the larger, so "10" beats "9" with no conversion
    // that could overflow.
    if (as.size() != bs.size()) return as.size() <=> bs.size();
    if (auto c = as.compare(bs); c != 0) return c <=> 0;
    // "007" and "7" both strip to "7"; the lengths 3 and 1 then rank "007" higher.
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

void append_identifiers(std::string& out, char lead, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? lead : '.';
    out += ids[i];
  }
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  append_identifiers(out, '-', pre_release);
  append_identifiers(out, '+', build_metadata);
  return out;
}

Result<Version> parse(std::string_view text) {
  const Scan s = scan(text);
  if (!s.ok()) return unexpected(std::string(s.error));
  // The identifiers are copied into strings, so the Version does not depend on the lifetime of the
  // scanned text.
  return Version{s.major, s.minor, s.patch, split(s.pre_release), split(s.build_metadata)};
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  // A pre-release version has lower precedence than the associated normal version.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  return compare_identifiers(a.build_metadata, b.build_metadata);
}

}  // namespace corvellan::semver
