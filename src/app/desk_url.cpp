// SPDX-License-Identifier: MIT
#include "app/desk_url.h"

#include <cstdlib>

namespace corvellan::app {
namespace {

// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string resolve_desk_url(const std::optional<std::string_view>& env_value) {
  if (env_value && is_valid_utf8(*env_value)) return std::string(*env_value);
  return std::string(kDefaultDeskUrl);
}

std::string resolve_desk_url_from_environment() {
  const char* value = std::getenv("CORVELLAN_DESK_URL");
  return resolve_desk_url(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace corvellan::app
