// SPDX-License-Identifier: MIT
#include "ui/offline_page.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "offline_html.h"
#include "url/url.h"

namespace corvellan::ui {
namespace {

// Builds the HTML page shown when a server cannot be reached. offline_page_html brings it
// together: page_host and cause_text supply the wording, text_colour_on picks a text colour for
// the background, and fill() puts the values into the embedded template. The wording comes back as
// plain text and is escaped only when the fields are made. is_bad_port stands apart as a lookup by
// port number, and no state is kept between calls.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string css_colour(Rgb c) {
  // Room for '#', six hex digits and the terminating null.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.red, c.green, c.blue);
  return text;
}

struct Field {
  std::string_view name;
  std::string value;
};

// The template with every `@NAME@` of `fields` replaced by its value, in one pass (a value
// is never read as a template).
std::string fill(std::string_view page, const std::vector<Field>& fields) {
  std::string out;
  out.reserve(page.size() + 256);
  std::size_t at = 0;
  while (at < page.size()) {
    const auto open = page.find('@', at);
    if (open == std::string_view::npos) break;
    const auto close = page.find('@', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view name = page.substr(open + 1, close - open - 1);
    const Field* field = nullptr;
    // No early exit, so of two fields with the same name the later one wins.
    for (const auto& f : fields)
      if (f.name == name) field = &f;
    out.append(page.substr(at, open - at));
    if (field) {
      out += field->value;
      at = close + 1;
    } else {
      // Not a field: only the '@' is copied and the scan resumes right after it, so the closing
      // '@' may open a real name. In "a@b@HOST@", "b" is unknown, yet HOST is still replaced. This
      // keeps ordinary '@' signs in the template intact.
      out += '@';
      at = open + 1;
    }
  }
  // Copies what follows the last replacement, including an '@' without a partner; at the very end
  // of the page this is empty.
  out.append(page.substr(at));
  return out;
}

}  // namespace

bool is_bad_port(int port) {
  // The Fetch Standard's list, in order.
  static constexpr int kBadPorts[] = {
      0,    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,
      53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,
      123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,
      532,  540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049,
      3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
  // The binary search needs the list in ascending order: a port inserted out of place could be
  // missed.
  return std::binary_search(std::begin(kBadPorts), std::end(kBadPorts), port);
}

std::string page_host(std::string_view url) {
  const auto parsed = url::parse(url);
  // A URL that does not parse or has no host name is shown whole, so the page still names
  // something.
  if (!parsed || parsed->hostname().empty()) return std::string(url);
  return parsed->host();
}

// `url` matters only for kBlockedPort and `detail` only for kOther. The result may hold text from
// either and is not escaped here.
std::string cause_text(Unreachable cause, std::string_view url, std::string_view detail) {
  switch (cause) {
    case Unreachable::kOffline:
      return "This computer is not connected to a network.";
    case Unreachable::kRefused:
      return "The server refused the connection: it may be down or restarting.";
    case Unreachable::kNameNotFound:
      return "The server's name could not be found.";
    case Unreachable::kNoRoute:
      return "There is no route to the server from this network.";
    case Unreachable::kTimedOut:
      return "The server did not answer in time.";
    case Unreachable::kClosed:
      return "The connection was closed before the page arrived.";
    case Unreachable::kInsecure:
      return "A secure connection to the server could not be made.";
    case Unreachable::kBlockedPort: {
      const auto parsed = url::parse(url);
      // Empty when the URL does not parse or gives no port; the sentence then leaves the number
      // out.
      const std::string port = parsed ? std::string(parsed->port()) : std::string();
      return port.empty() ? "The web engine does not connect to this server's port."
                          : "The web engine does not connect to port " + port + ".";
    }
    case Unreachable::kOther:
      break;
  }
  return detail.empty() ? std::string("The page could not be loaded.") : "The page could not be loaded: " +
                                                                            std::string(detail) + ".";
}

Rgb text_colour_on(Rgb b) {
  // Relative luminance by the sRGB weights, in 0..255: light text from the middle down.
  const int luma = (2126 * b.red + 7152 * b.green + 722 * b.blue) / 10000;
  // The weights add up to 10000, so white gives 255 and dark text, while pure blue gives 722 * 255
  // / 10000 = 18 and light text. A grey of 139 still gets light text, 140 dark.
  return luma < 140 ? Rgb{0xf2, 0xf2, 0xf2} : Rgb{0x1d, 0x1d, 0x1d};
}

std::string offline_page_html(const OfflinePage& page) {
  const Rgb background = page.background.value_or(Rgb{0xff, 0xff, 0xff});
  std::string next = "It will not be tried again by itself.";
  std::string seconds = "0";
  // Without a next try the defaults above stand. A count of 5 gives "Trying again in 5 s.", and 0
  // means the try is due now.
  if (page.next_try) {
    seconds = std::to_string(page.next_try->count());
    next = page.next_try->count() > 0 ? "Trying again in " + seconds + " s." : "Trying again\u2026";
  }
  // HOST and CAUSE can carry text from outside, so they are escaped; the colours and SECONDS are
  // built here from digits and '#' and need no escaping.
  return fill(embedded::offline_html, {{"BACKGROUND", css_colour(background)},
                                       {"FOREGROUND", css_colour(text_colour_on(background))},
                                       {"HOST", escape_html(page_host(page.url))},
                                       {"CAUSE", escape_html(cause_text(page.cause, page.url, page.detail))},
                                       {"SECONDS", seconds},
                                       {"NEXT", escape_html(next)}});
}

}  // namespace corvellan::ui
