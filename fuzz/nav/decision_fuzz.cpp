// SPDX-License-Identifier: MIT
// Any bytes as a navigation URL, any held origin text. Checks that nothing crashes and
// that a same-origin http(s) URL is the only thing ever allowed.
//
// Input: <mode byte> <origin text> '\n' <URL text>. With mode bit 0 set the held origin
// is the URL's own origin text, so the allow path is reached often.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nav/decision.h"
#include "url/url.h"

using corvellan::nav::Verdict;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool own_origin = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto newline = rest.find('\n');
  std::string origin(rest.substr(0, newline == std::string_view::npos ? 0 : newline));
  std::string_view text = newline == std::string_view::npos ? rest : rest.substr(newline + 1);

  auto url = corvellan::url::parse(text);
  if (!url) return 0;
  const std::string_view scheme = url->scheme();
  const bool web = scheme == "http" || scheme == "https";
  // Recomputed from the serialisation, independently of the decision's own path.
  const auto reparsed_origin = corvellan::url::origin_text(url->href());
  if (own_origin && reparsed_origin) origin = *reparsed_origin;

  const auto decision = corvellan::nav::decide(*url, origin);
  const bool same_origin = web && reparsed_origin && *reparsed_origin == origin;

  if ((decision.verdict == Verdict::kAllow) != same_origin) std::abort();
  if (decision.verdict == Verdict::kAllow && (decision.open_externally || decision.log_line)) std::abort();
  if (decision.open_externally && decision.log_line) std::abort();
  if (decision.open_externally) {
    // Only absolute URLs of the five external schemes ever reach the desktop.
    auto out = corvellan::url::parse(*decision.open_externally);
    if (!out || !corvellan::nav::is_external_scheme(out->scheme())) std::abort();
  }
  return 0;
}
