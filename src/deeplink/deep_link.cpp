// SPDX-License-Identifier: MIT
#include "deeplink/deep_link.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace corvellan::deeplink {

// Judges deep links and builds the texts around them, with no state kept between calls.
// scan_arguments and read_event_payload turn raw input into parsed URLs, which check then judges:
// its tests run from scheme to path, and the first that fails sets the verdict. An accepted
// Decision carries a target that navigation_script makes into script. On the sending side,
// command_line_link picks a link and event_payload wraps it in the form read_event_payload takes
// apart.
Decision check(const url::Url& link, std::string_view allowed_origin) {
  if (link.scheme() != kScheme) return {Verdict::kNotOwnScheme, {}};
  // The host of a non-special URL is kept as written, so this is case-sensitive.
  if (!link.has_host() || link.hostname() != "auth") return {Verdict::kNotAuthHost, {}};

  const auto query = link.query();
  if (!query) return {Verdict::kNoTarget, {}};
  // Only the first pair named `u` counts, even when a later one would pass.
  const auto value = url::first_form_value(*query, "u");
  if (!value) return {Verdict::kNoTarget, {}};

  auto target = url::parse(*value);
  if (!target) return {Verdict::kTargetNotUrl, {}};

  // The comparison is exact, so `allowed_origin` must be spelled the way origin_text spells an
  // origin.
  const auto origin = url::origin_text(*target);
  if (!origin || *origin != allowed_origin) return {Verdict::kOtherOrigin, {}};

  // `/api/auth` without its final slash is refused, while `/signin` alone passes. The view points
  // into `target`, which must outlive it.
  const std::string_view path = target->pathname();
  if (!path.starts_with("/api/auth/") && !path.starts_with("/signin")) {
    return {Verdict::kPathNotAllowed, {}};
  }
  // Returns the parsed URL's serialisation rather than the raw parameter, so the caller navigates
  // to what was checked.
  return {Verdict::kAccept, std::string(target->href())};
}

std::string rejection_line(const url::Url& link) {
  std::string line = "rejected deep link: ";
  line += link.href();
  return line;
}

std::string navigation_script(std::string_view target) {
  // With `replace`, invalid UTF-8 becomes U+FFFD where the default handler would throw. Non-ASCII
  // text stays raw, which is why the loop below has to look for the two separators.
  const std::string literal =
      nlohmann::json(std::string(target)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string script = "window.location.href = ";
  script.reserve(script.size() + literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (literal.compare(i, 2, "\xE2\x80") == 0 && i + 2 < literal.size() &&
        (literal[i + 2] == '\xA8' || literal[i + 2] == '\xA9')) {
      script += literal[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    script += literal[i];
  }
  return script;
}

std::vector<std::string> configured_schemes(const nlohmann::json& settings) {
  std::vector<std::string> schemes;
  if (!settings.is_object()) return schemes;
  const auto desktop = settings.find("desktop");
  if (desktop == settings.end() || !desktop->is_object()) return schemes;
  const auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& item : *list) {
    // Other items are passed over without voiding the list: ["a", 1, "b"] gives a and b.
    if (item.is_string()) schemes.push_back(item.get<std::string>());
  }
  return schemes;
}

std::optional<std::string> command_line_link(std::span<const std::string> argv,
                                             std::span<const std::string> schemes) {
  // The program name, then exactly one argument: never with none or two or more.
  if (argv.size() != 2) return std::nullopt;
  const auto link = url::parse(argv[1]);
  if (!link) return std::nullopt;
  const bool configured = std::any_of(schemes.begin(), schemes.end(),
                                      [&](const std::string& s) { return s == link->scheme(); });
  if (!configured) return std::nullopt;
  // The serialisation, not the argument as typed: the scan in delivery.cpp compares it with href()
  // to skip a link already delivered.
  return std::string(link->href());
}

std::string event_payload(std::string_view href) {
  return nlohmann::json::array({std::string(href)})
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<url::Url>> read_event_payload(std::string_view payload) {
  // Malformed JSON gives a discarded value instead of an exception, and that fails the array test.
  const auto json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return std::nullopt;
  std::vector<url::Url> links;
  links.reserve(json.size());
  for (const auto& item : json) {
    // One bad item voids the whole payload, yet an empty array is valid and gives an empty list.
    if (!item.is_string()) return std::nullopt;
    auto link = url::parse(item.get_ref<const std::string&>());
    if (!link) return std::nullopt;
    links.push_back(std::move(*link));
  }
  return links;
}

std::vector<url::Url> scan_arguments(std::span<const std::string> argv) {
  std::vector<url::Url> links;
  for (const auto& arg : argv) {
    auto link = url::parse(arg);
    // Tests against kScheme, not the configured schemes that command_line_link uses.
    if (link && link->scheme() == kScheme) links.push_back(std::move(*link));
  }
  return links;
}

std::vector<std::string> text_arguments(std::span<const std::string> argv) {
  std::vector<std::string> texts;
  texts.reserve(argv.size());
  for (const auto& arg : argv) {
    // Dropping an argument shortens the list, and command_line_link counts what is left.
    if (is_valid_utf8(arg)) texts.push_back(arg);
  }
  return texts;
}

}  // namespace corvellan::deeplink
