// SPDX-License-Identifier: MIT
#pragma once
// The navigation decision of the main window: keeps the window on the web application's
// origin, sends web, mail, telephone and SMS destinations to the desktop, unwraps the
// link shim's wrapper URLs ("corvellan://open?u=<target>") and refuses the rest.
// Pure: the caller opens what the decision names and writes the line it carries.

#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace corvellan::nav {

enum class Verdict { kAllow, kCancel };

// Why a navigation gets its verdict, in the order the rules are tried.
enum class Reason {
  kSameOrigin,          // http(s) on the allowed origin: allow
  kOtherOrigin,         // http(s) elsewhere: open externally
  kExternalScheme,      // mailto, tel, sms: open externally
  kNotAWrapper,         // corvellan URL whose host is not "open": cancel silently
  kWrapperWithoutU,     // wrapper without a "u" pair: cancel silently
  kWrappedTarget,       // wrapper with an acceptable target: open it externally
  kRejectedWrapped,     // wrapper with anything else: cancel with a line
  kUnsupportedScheme,   // every other scheme: cancel with a line
};

struct Decision {
  Verdict verdict = Verdict::kCancel;
  // A URL text to hand to open external before answering.
  std::optional<std::string> open_externally;
  // A diagnostic line to write on standard error.
  std::optional<std::string> log_line;
  Reason reason = Reason::kUnsupportedScheme;

  bool operator==(const Decision&) const = default;
};

// Decides the navigation to `url` for a window that may show `allowed_origin` (an origin
// text as url::origin_text gives it). Takes no other input and keeps no state.
Decision decide(const url::Url& url, std::string_view allowed_origin);

// True for the schemes a URL may be handed to the desktop with: http, https, mailto,
// tel, sms (compared with an already lower-cased, parsed scheme).
bool is_external_scheme(std::string_view scheme);

}  // namespace corvellan::nav
