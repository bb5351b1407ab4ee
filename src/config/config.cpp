// SPDX-License-Identifier: MIT
#include "config/config.h"

#include <array>

#include "config/checks.h"
#include "config/settings.h"
#include "window_icon.h"

namespace corvellan::config {
namespace {

// Holds the program's fixed identity and component settings, and checks them during compilation so
// that the accessors need no error paths. app_config and package_info each build one object on
// first use and hand out references to it. Their text fields are views of the constants here,
// which last as long as the program.
constexpr std::string_view kProductName = "Corvellan Core";
constexpr std::string_view kVersion = "0.4.0";
constexpr std::string_view kIdentifier = "org.corvellan.desktop";

// Component settings as JSON text, by registration name.
constexpr std::string_view kDeepLinkSettings = R"({"desktop":{"schemes":["corvellan"]}})";
constexpr std::string_view kUpdaterSettings = generated::kUpdaterSettings;

static_assert(semver::scan(kVersion).ok(), "the version text is not a semantic version");
static_assert(checks::is_identifier(kIdentifier), "the identifier holds characters other than letters, digits, dots and hyphens");
static_assert(checks::is_json(kDeepLinkSettings), "the deep-link settings are not valid JSON");
static_assert(checks::is_json(kUpdaterSettings),
              "the updater settings are not valid JSON (check CORVELLAN_UPDATE_ENDPOINT and CORVELLAN_UPDATE_PUBKEY)");
// Four bytes a pixel: a 32 by 32 icon needs 4096. The cast comes first so that the whole product
// is computed as std::size_t.
static_assert(sizeof(embedded::window_icon_rgba) ==
                  static_cast<std::size_t>(embedded::window_icon_width) * embedded::window_icon_height * 4,
              "the window icon's byte length disagrees with its size");

// The package name: the packages are built under the project's name, and this keeps the
// two in step.
constexpr std::string_view kPackageName = "corvellan-core";
static_assert(kVersion == generated::kProjectVersion, "the version differs from the project version the packages carry");
static_assert(kPackageName == generated::kProjectName, "the package name differs from the project name the packages carry");

struct PluginSetting {
  std::string_view component;
  std::string_view json;
};
// plugin_settings parses these texts without handling a failure, so a new entry needs its own
// is_json assertion above.
constexpr std::array<PluginSetting, 2> kPluginSettings = {{
    {"deep-link", kDeepLinkSettings},
    {"updater", kUpdaterSettings},
}};

}  // namespace

// Parses afresh on each call, so the caller owns the result and may change it without affecting
// later calls.
std::optional<nlohmann::json> Config::plugin_settings(std::string_view component) const {
  for (const auto& entry : kPluginSettings) {
    // Checked at build time, so the parse cannot fail.
    if (entry.component == component) return nlohmann::json::parse(entry.json);
  }
  return std::nullopt;
}

const Config& app_config() {
  // A local static is initialised once, even when several threads make the first call together.
  static const Config config = [] {
    Config c;
    c.product_name = kProductName;
    c.version = kVersion;
    c.identifier = kIdentifier;
    // The icon's span refers to the embedded array; the pixels are not copied.
    c.default_window_icon = Icon{embedded::window_icon_width, embedded::window_icon_height,
                                 std::span<const std::uint8_t>(embedded::window_icon_rgba)};
    return c;
  }();
  return config;
}

const PackageInfo& package_info() {
  static const PackageInfo info{
      .display_name = kProductName,
      // Checked at build time, so the parse cannot fail.
      .version = *semver::parse(kVersion),
      .package_authors = "Corvellan",
      .package_description = "Corvellan Core desktop app",
  };
  return info;
}

}  // namespace corvellan::config
