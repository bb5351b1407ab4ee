// SPDX-License-Identifier: MIT
#include "app/desk_url.h"

#include <cstdlib>

#include "common/utf8.h"

namespace corvellan::app {

// Chooses the desk URL without parsing it: bytes that are not UTF-8 silently give the default,
// while main ends start-up on text without an origin.
std::string resolve_desk_url(const std::optional<std::string_view>& env_value) {
  if (env_value && is_valid_utf8(*env_value)) return std::string(*env_value);
  return std::string(kDefaultDeskUrl);
}

std::string resolve_desk_url_from_environment() {
  const char* value = std::getenv("CORVELLAN_DESK_URL");
  // Building a string_view from a null pointer is undefined, so an unset variable becomes nullopt
  // first.
  return resolve_desk_url(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace corvellan::app
