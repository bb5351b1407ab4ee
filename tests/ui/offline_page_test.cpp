// SPDX-License-Identifier: MIT
// The page shown when the desk cannot be reached, as text made from plain values.
#include "ui/offline_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvellan::ui {
namespace {

using namespace std::chrono_literals;

// Builds the page from an OfflinePage value and searches the HTML for exact fragments, so no
// window or network is involved. The sentence for each cause, the list of refused ports and the
// choice of text colour are also tested directly through their own functions. Markup around a
// fragment is part of the match, so a change to the template's tags can fail these tests as well.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(OfflinePage, NamesTheHostTheCauseAndTheNextTry) {
  OfflinePage page;
  page.url = "https://desk.example:8443/desktop?x=1";
  page.cause = Unreachable::kRefused;
  // The wait must appear twice, as the data-seconds number and in the visible sentence.
  page.next_try = 4s;
  page.background = Rgb{0x12, 0x34, 0x56};
  const std::string html = offline_page_html(page);
  EXPECT_TRUE(contains(html, "<h1>desk.example:8443 cannot be reached</h1>")) << html;
  EXPECT_TRUE(contains(html, ">The server refused the connection: it may be down or restarting.</p>"));
  EXPECT_TRUE(contains(html, "data-seconds=\"4\">Trying again in 4 s.</p>"));
  EXPECT_TRUE(contains(html, "background: #123456; color: #f2f2f2;"));
  EXPECT_TRUE(contains(html, ">Try again</button>"));
  // This works because no value set above contains an "@"; any found must come from the template.
  EXPECT_FALSE(contains(html, "@")) << "a placeholder was left";
}

// next_try and background keep their defaults, which must give 0 seconds with a different
// sentence, and a white page with dark text.
TEST(OfflinePage, WithoutARetryOrAColour) {
  OfflinePage page;
  page.url = "http://127.0.0.1:1/desk";
  page.cause = Unreachable::kBlockedPort;
  const std::string html = offline_page_html(page);
  EXPECT_TRUE(contains(html, ">The web engine does not connect to port 1.</p>")) << html;
  EXPECT_TRUE(contains(html, "data-seconds=\"0\">It will not be tried again by itself.</p>"));
  EXPECT_TRUE(contains(html, "background: #ffffff; color: #1d1d1d;"));
}

// All causes get the same URL and detail, which shows that only kBlockedPort quotes the port and
// only kOther quotes the engine's text.
TEST(OfflinePage, EveryCauseHasItsSentence) {
  const std::vector<std::pair<Unreachable, std::string>> cases = {
      {Unreachable::kOffline, "This computer is not connected to a network."},
      {Unreachable::kRefused, "The server refused the connection: it may be down or restarting."},
      {Unreachable::kNameNotFound, "The server's name could not be found."},
      {Unreachable::kNoRoute, "There is no route to the server from this network."},
      {Unreachable::kTimedOut, "The server did not answer in time."},
      {Unreachable::kClosed, "The connection was closed before the page arrived."},
      {Unreachable::kInsecure, "A secure connection to the server could not be made."},
      {Unreachable::kBlockedPort, "The web engine does not connect to port 6000."},
      {Unreachable::kOther, "The page could not be loaded: Connection terminated unexpectedly."},
  };
  for (const auto& [cause, text] : cases) {
    EXPECT_EQ(cause_text(cause, "http://desk.example:6000/", "Connection terminated unexpectedly"), text);
  }
  // With no port written in the URL the sentence names none, rather than filling in the scheme's
  // default.
  EXPECT_EQ(cause_text(Unreachable::kBlockedPort, "http://desk.example/", ""),
            "The web engine does not connect to this server's port.");
  // An empty detail also drops the colon before it.
  EXPECT_EQ(cause_text(Unreachable::kOther, "http://desk.example/", ""), "The page could not be loaded.");
}

TEST(OfflinePage, TextOfTheEngineAndTheUrlIsEscaped) {
  OfflinePage page;
  // No host can be taken from this text, so the heading shows the whole of it, escaped.
  page.url = "not a url <script>";
  page.cause = Unreachable::kOther;
  // The detail contains something shaped like a placeholder. It must come out as written, so
  // inserted values may not be searched for placeholders again.
  page.detail = "<img src=x onerror=alert(1)> & \"@NEXT@\"";
  const std::string html = offline_page_html(page);
  EXPECT_TRUE(contains(html, "<h1>not a url &lt;script&gt; cannot be reached</h1>")) << html;
  EXPECT_TRUE(contains(html, "loaded: &lt;img src=x onerror=alert(1)&gt; &amp; &quot;@NEXT@&quot;.</p>")) << html;
  EXPECT_FALSE(contains(html, "<img"));
}

// Direct neighbours are included on both sides of the answer: 1 and 2, 6000 and 6001, 10080 and
// 10081.
TEST(OfflinePage, BadPorts) {
  for (int port : {0, 1, 21, 25, 6000, 6697, 10080}) EXPECT_TRUE(is_bad_port(port)) << port;
  for (int port : {2, 80, 443, 8080, 6001, 10081, 65535}) EXPECT_FALSE(is_bad_port(port)) << port;
}

// Beyond the two extremes, 18,52,86 is a dark blue that needs light text, and the yellow shows
// that a zero blue channel does not by itself make a background dark.
TEST(OfflinePage, TextColourFollowsTheBackground) {
  const Rgb light{0x1d, 0x1d, 0x1d};
  const Rgb dark{0xf2, 0xf2, 0xf2};
  EXPECT_EQ(text_colour_on(Rgb{255, 255, 255}), light);
  EXPECT_EQ(text_colour_on(Rgb{0, 0, 0}), dark);
  EXPECT_EQ(text_colour_on(Rgb{18, 52, 86}), dark);
  EXPECT_EQ(text_colour_on(Rgb{255, 221, 0}), light);  // a bright yellow
}

}  // namespace
}  // namespace corvellan::ui
