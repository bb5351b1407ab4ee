// SPDX-License-Identifier: MIT
#include "nav/decision.h"

namespace corvellan::nav {
namespace {

constexpr std::string_view kWrapperScheme = "corvellan";
constexpr std::string_view kWrapperHost = "open";
constexpr std::string_view kWrapperParameter = "u";

Decision allow(Reason reason) { return {Verdict::kAllow, std::nullopt, std::nullopt, reason}; }
Decision cancel(Reason reason) { return {Verdict::kCancel, std::nullopt, std::nullopt, reason}; }
Decision open_and_cancel(std::string target, Reason reason) {
  return {Verdict::kCancel, std::move(target), std::nullopt, reason};
}
Decision cancel_with_line(std::string line, Reason reason) {
  return {Verdict::kCancel, std::nullopt, std::move(line), reason};
}

}  // namespace

bool is_external_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel" || scheme == "sms";
}

Decision decide(const url::Url& url, std::string_view allowed_origin) {
  const std::string_view scheme = url.scheme();

  if (scheme == "http" || scheme == "https") {
    // Byte-for-byte comparison of origin texts; a URL without one is never same-origin.
    if (auto origin = url::origin_text(url); origin && *origin == allowed_origin) {
      return allow(Reason::kSameOrigin);
    }
    return open_and_cancel(std::string(url.href()), Reason::kOtherOrigin);
  }

  if (scheme == "mailto" || scheme == "tel" || scheme == "sms") {
    return open_and_cancel(std::string(url.href()), Reason::kExternalScheme);
  }

  if (scheme == kWrapperScheme) {
    // The host of a corvellan URL is opaque, so it keeps its case: "OPEN" is not "open".
    if (!url.has_host() || url.hostname() != kWrapperHost) {
      return cancel(Reason::kNotAWrapper);
    }
    // application/x-www-form-urlencoded: the first pair named "u" counts, later ones not.
    auto target = url::first_form_value(url.query().value_or(std::string_view{}), kWrapperParameter);
    if (!target) {
      return cancel(Reason::kWrapperWithoutU);
    }
    // The target is handed on exactly as decoded, not re-serialised.
    if (auto parsed = url::parse(*target); parsed && is_external_scheme(parsed->scheme())) {
      return open_and_cancel(std::move(*target), Reason::kWrappedTarget);
    }
    return cancel_with_line("rejected shim-wrapped url: " + *target, Reason::kRejectedWrapped);
  }

  return cancel_with_line("blocked navigation to unsupported scheme: " + std::string(scheme),
                          Reason::kUnsupportedScheme);
}

}  // namespace corvellan::nav
