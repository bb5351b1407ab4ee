// SPDX-License-Identifier: MIT
#pragma once
// The update manifest: the JSON object the update endpoint returns. Pure: no I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/semver.h"

namespace corvellan::update {

// An RFC 3339 date-time (section 5.6), e.g. 2024-05-01T12:00:00Z or with a numeric
// offset such as +02:00.
struct DateTime {
  std::int64_t unix_seconds = 0;  // the instant, UTC
  std::uint32_t nanoseconds = 0;
  std::int32_t offset_minutes = 0;  // the offset it was written with
};
Result<DateTime> parse_rfc3339(std::string_view text);

// A download URL and its release signature.
struct PlatformRelease {
  std::string url;        // serialised by the URL parser
  std::string signature;  // Base64 of a minisign signature file
};

struct Manifest {
  semver::Version version;  // from `version` or `name`, leading "v"s removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as written; a valid RFC 3339 date-time
  // Static manifest: one release per platform key. Absent for a dynamic manifest,
  // whose top-level pair serves every platform key.
  std::optional<std::map<std::string, PlatformRelease>> platforms;
  PlatformRelease dynamic;

  // The release for `platform_key`, if the manifest has one.
  std::optional<PlatformRelease> release_for(const std::string& platform_key) const;
};

// Reads a manifest. Errors are the reader's messages, or "invalid value for
// `pub_date`: …", or the texts for a dynamic manifest without `url` / `signature`.
Result<Manifest> read_manifest(const nlohmann::json& value);

}  // namespace corvellan::update
