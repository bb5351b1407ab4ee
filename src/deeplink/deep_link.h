// SPDX-License-Identifier: MIT
#pragma once
// Deep links: `corvellan://auth?u=<percent-encoded target>` on a command line. Pure
// decisions and texts; the adapter in delivery.h acts on them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "url/url.h"

namespace corvellan::deeplink {

inline constexpr std::string_view kScheme = "corvellan";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// What the deep-link handler does with one link, and why.
enum class Verdict {
  kAccept,
  kNotOwnScheme,     // the scheme is not `corvellan`
  kNotAuthHost,      // the host is not exactly `auth`
  kNoTarget,         // no `u` query parameter
  kTargetNotUrl,     // the first `u` does not parse as an absolute URL
  kOtherOrigin,      // the target has no host or another origin text
  kPathNotAllowed,   // the target's path starts with neither `/api/auth/` nor `/signin`
};

struct Decision {
  Verdict verdict;
  std::string target;  // the target's serialisation when accepted, else empty
};

// Checks one deep link against the allowed origin text. Only the link's scheme, host and
// query are looked at; only the first `u` parameter counts.
Decision check(const url::Url& link, std::string_view allowed_origin);

// "rejected deep link: {}" with the link's serialisation.
std::string rejection_line(const url::Url& link);

// "window.location.href = {}" with `target` as a JSON string literal. U+2028 and
// U+2029 are escaped as well, since older script engines end a string literal there.
std::string navigation_script(std::string_view target);

// The scheme names configured in the deep-link component's settings
// (`desktop.schemes`); empty when the settings do not have that shape.
std::vector<std::string> configured_schemes(const nlohmann::json& settings);

// The command-line rule: with the program name first and exactly one argument after it
// that parses as an absolute URL of a configured scheme, the URL's serialisation.
std::optional<std::string> command_line_link(std::span<const std::string> argv,
                                             std::span<const std::string> schemes);

// The payload of "deep-link://new-url" for one URL: a JSON array of one string.
std::string event_payload(std::string_view href);

// Reads a "deep-link://new-url" payload: a JSON array of strings, each an absolute URL.
// Nothing when the payload is not such an array or one string is not a URL.
std::optional<std::vector<url::Url>> read_event_payload(std::string_view payload);

// The argument scan: every argument, the program name included, that parses as an
// absolute `corvellan` URL, in order.
std::vector<url::Url> scan_arguments(std::span<const std::string> argv);

// The arguments that are texts, in order: every one that is not valid UTF-8 (it cannot
// be a deep link) is left out.
std::vector<std::string> text_arguments(std::span<const std::string> argv);

}  // namespace corvellan::deeplink
