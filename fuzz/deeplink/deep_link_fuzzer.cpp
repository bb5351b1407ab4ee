// SPDX-License-Identifier: MIT
// Deep-link check properties: an accepted link's target is on the allowed origin, in the
// sign-in area, re-parses to itself, and its navigation script reads back to it. Also
// the argument text conversion: always valid UTF-8, and identity on valid input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "deeplink/deep_link.h"
#include "url/url.h"

namespace {
constexpr std::string_view kOrigin = "https://app.corvellan.test";
constexpr std::string_view kPrefix = "window.location.href = ";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvellan;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string text = utf8_lossy(input);
  if (!is_valid_utf8(text)) std::abort();
  if (is_valid_utf8(input) != (text == input)) std::abort();

  auto link = url::parse(text);
  if (!link) return 0;
  const auto decision = deeplink::check(*link, kOrigin);
  if (decision.verdict != deeplink::Verdict::kAccept) {
    if (!decision.target.empty()) std::abort();
    return 0;
  }
  auto target = url::parse(decision.target);
  if (!target || target->href() != decision.target) std::abort();
  if (url::origin_text(*target) != std::optional<std::string>(kOrigin)) std::abort();
  const std::string_view path = target->pathname();
  if (!path.starts_with("/api/auth/") && !path.starts_with("/signin")) std::abort();

  const std::string script = deeplink::navigation_script(decision.target);
  if (!std::string_view(script).starts_with(kPrefix)) std::abort();
  if (script.find("\xE2\x80\xA8") != std::string::npos || script.find("\xE2\x80\xA9") != std::string::npos) {
    std::abort();
  }
  const auto literal = nlohmann::json::parse(script.substr(kPrefix.size()), nullptr, false);
  if (!literal.is_string() || literal.get<std::string>() != decision.target) std::abort();
  return 0;
}
