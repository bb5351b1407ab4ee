// SPDX-License-Identifier: MIT
#pragma once
// The desk URL: the web application URL the main window opens first.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvellan::app {

// The production web application's desktop entry page.
inline constexpr std::string_view kDefaultDeskUrl = "https://desk.corvellan.org/desktop";

// The desk URL given the raw bytes of CORVELLAN_DESK_URL (nullopt when unset): the
// value verbatim when set and valid UTF-8 (empty counts as set), else the default.
std::string resolve_desk_url(const std::optional<std::string_view>& env_value);

// Reads CORVELLAN_DESK_URL from the environment and resolves it.
std::string resolve_desk_url_from_environment();

}  // namespace corvellan::app
