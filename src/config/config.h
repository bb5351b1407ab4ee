// SPDX-License-Identifier: MIT
#pragma once
// The compiled-in application configuration and package information. Read-only: every
// field is fixed at build time, and malformed values (a version that is not a semantic
// version, settings that are not JSON, an icon of the wrong byte length) fail the build.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/semver.h"

namespace corvellan::config {

// RGBA, 8 bits a channel, not premultiplied, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

struct PackageInfo {
  std::string_view display_name;  // equals Config::product_name
  semver::Version version;  // parsed from Config::version
  std::string_view package_authors;
  std::string_view package_description;
};

struct Config {
  std::string_view product_name;
  std::string_view version;     // the text; PackageInfo::version is its parsed form
  std::string_view identifier;  // reverse-domain: letters, digits, dots, hyphens
  Icon default_window_icon;     // drawn at build time as icons/32x32.png

  // The JSON settings of a component by registration name ("deep-link", "updater"),
  // or nothing for a component without an entry (never an empty object).
  std::optional<nlohmann::json> plugin_settings(std::string_view component) const;
};

// The shell's configuration and package information.
const Config& app_config();
const PackageInfo& package_info();

// The embedded page set: the decompressed document stored under `key` (e.g.
// "/index.html"), or nothing for any other key.
struct Asset {
  std::string body;
  std::string_view mime_type;
};
std::optional<Asset> embedded_asset(std::string_view key);

// Name of the shell's local URI scheme (host "localhost"), which serves the embedded
// page set: corvellan-local://localhost/index.html.
inline constexpr std::string_view kLocalScheme = "corvellan-local";

}  // namespace corvellan::config
