// SPDX-License-Identifier: MIT
#pragma once
// Semantic versions (https://semver.org, version 2.0.0): parsing, the text form and
// ordering. Pure: no I/O.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvellan::update {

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

// Parses the whole of `text` as MAJOR.MINOR.PATCH with an optional pre-release part
// and an optional build part. No leading "v", no surrounding blanks.
Result<Version> parse_version(std::string_view text);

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

}  // namespace corvellan::update
