// SPDX-License-Identifier: MIT
#pragma once
// The page a desk window shows in place of the desk page when that page cannot be
// reached (no network, refused, unknown name, an insecure connection, a blocked port): the
// host, the cause in plain words, when the next automatic try happens and a "Try again"
// button, on the desk's remembered colour. Pure: the window gives plain values and loads
// the text it gets.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ui/page_colour.h"

namespace corvellan::ui {

// Why the desk page could not be reached.
enum class Unreachable {
  kOffline,       // no network at all
  kRefused,       // nothing listens on the server's port
  kNameNotFound,  // the host name does not resolve
  kNoRoute,       // the host cannot be reached
  kTimedOut,      // no answer in time
  kClosed,        // the connection ended before the page came
  kInsecure,      // no secure connection could be made (certificate, TLS)
  kBlockedPort,   // the engine does not connect to this port
  kOther,         // anything else that kept the page from loading
};

struct OfflinePage {
  std::string url;  // the desk page that failed
  Unreachable cause = Unreachable::kOther;
  std::string detail;  // the engine's text, shown for kOther
  // When the window tries again by itself; nothing when it does not.
  std::optional<std::chrono::seconds> next_try;
  std::optional<Rgb> background;  // the desk's remembered colour; white when none
};

// A port the Fetch Standard names a bad port: web engines do not connect to it.
bool is_bad_port(int port);
// The cause in plain words, one sentence.
std::string cause_text(Unreachable cause, std::string_view url, std::string_view detail);
// The host as the page names it: the URL's host with its port, or the URL when it has none.
std::string page_host(std::string_view url);
// The text colour for a background: dark on light colours, light on dark ones.
Rgb text_colour_on(Rgb background);
// The page's HTML.
std::string offline_page_html(const OfflinePage& page);

}  // namespace corvellan::ui
