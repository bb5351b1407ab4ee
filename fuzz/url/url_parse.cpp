// SPDX-License-Identifier: MIT
// libFuzzer target for the URL parser. Besides crashes and sanitizer reports it checks:
//  - a serialisation parses back to itself, and so does the origin text;
//  - the input parsed against a base (the text before the first newline) obeys the same;
//  - the ASCII path of "domain to ASCII" agrees with ICU's UTS #46 for ASCII domains
//    without "xn--" labels (where the Standard's ASCII fallback does not apply).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "url/host.h"
#include "url/url.h"

namespace {

void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void check_round_trip(const corvellan::url::Url& url) {
  const auto again = corvellan::url::parse(url.href());
  if (!again) fail("serialisation does not parse", url.href(), again.error());
  if (again->href() != url.href()) fail("serialisation does not parse to itself", url.href(), again->href());
  if (again->pathname() != url.pathname() || again->hostname() != url.hostname() || again->port() != url.port() ||
      again->search() != url.search() || again->hash() != url.hash() || again->username() != url.username() ||
      again->password() != url.password() || again->host_type() != url.host_type()) {
    fail("components differ after a round trip", url.href(), again->href());
  }
  const auto origin = corvellan::url::origin_text(url);
  if (origin) {
    const auto origin_again = corvellan::url::origin_text(*origin);
    if (origin_again != origin) fail("origin text does not parse to itself", *origin, origin_again.value_or("(none)"));
  }
  if (const auto query = url.query()) (void)corvellan::url::parse_form_urlencoded(*query);
}

bool has_xn_label(std::string_view domain) {
  std::size_t start = 0;
  while (start <= domain.size()) {
    const std::string_view label = domain.substr(start, 4);
    if (label.size() == 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    const std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

void check_ascii_domain(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return;
  }
  if (domain.empty() || has_xn_label(domain)) return;
  std::string fast;
  std::string icu;
  const char* fast_error = corvellan::url::detail::domain_to_ascii(domain, fast);
  const char* icu_error = corvellan::url::detail::uts46_to_ascii(domain, icu);
  if (fast_error == nullptr && (icu_error != nullptr || icu != fast)) {
    fail("ASCII domain differs from ICU", fast, icu_error != nullptr ? icu_error : icu);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = corvellan::url::parse(text)) check_round_trip(*url);

  const std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    if (auto base = corvellan::url::parse(text.substr(0, newline))) {
      if (auto url = corvellan::url::parse(text.substr(newline + 1), &*base)) check_round_trip(*url);
    }
  }

  check_ascii_domain(text.substr(0, 256));
  (void)corvellan::url::first_form_value(text, "u");
  return 0;
}
