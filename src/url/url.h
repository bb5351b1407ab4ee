// SPDX-License-Identifier: MIT
#pragma once
// A URL parser and serialiser following the WHATWG URL Standard
// (https://url.spec.whatwg.org/), the basic URL parser without state override.
// Input and output are UTF-8. Pure: no I/O, no GLib.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvellan::url {

enum class HostType { kNone, kDomain, kIPv4, kIPv6, kOpaque, kEmpty };

// A parsed URL. It owns its serialisation; string_views returned by the getters stay
// valid as long as the Url object is alive and unmodified.
class Url {
 public:
  // The serialisation (the `href` getter of the URL Standard's API).
  std::string_view href() const { return href_; }

  // The scheme without ":" (always lower case), e.g. "https".
  std::string_view scheme() const;
  // The API getters, formed as in the web-platform-tests tables.
  std::string protocol() const;      // "https:"
  std::string_view username() const;
  std::string_view password() const;
  std::string_view hostname() const;  // serialised host, "" when null
  std::string host() const;           // hostname plus ":port" when there is a port
  std::string_view port() const;      // decimal port, "" when null
  std::string_view pathname() const;
  std::string_view search() const;    // "?query" or "" when the query is null or empty
  std::string_view hash() const;      // "#fragment" or "" when null or empty

  // The same components without the API getters' null/empty folding.
  std::optional<std::uint16_t> port_number() const { return port_; }
  std::optional<std::string_view> query() const;     // without "?"
  std::optional<std::string_view> fragment() const;  // without "#"
  bool has_host() const { return host_type_ != HostType::kNone; }
  HostType host_type() const { return host_type_; }
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const;

  // The URL's origin serialised as by the URL Standard ("null" for opaque origins).
  std::string origin() const;

 private:
  friend class Parser;
  // Offsets into href_, in the manner of the URL Standard's "URL record" components.
  std::string href_;
  std::uint32_t scheme_end = 0;       // index of ':' after the scheme
  std::uint32_t username_begin = 0, username_end = 0;
  std::uint32_t password_begin = 0, password_end = 0;
  std::uint32_t host_begin = 0, host_end = 0;
  std::uint32_t port_begin = 0, port_end = 0;  // decimal port text, without ':'
  std::uint32_t path_begin = 0;       // pathname starts here
  std::uint32_t query_begin = 0;      // index of '?', or npos when null
  std::uint32_t fragment_begin = 0;   // index of '#', or npos when null
  std::optional<std::uint16_t> port_;
  HostType host_type_ = HostType::kNone;
  bool opaque_path_ = false;
};

// Parses `input` against an optional `base` URL. Fails with a readable description.
// Ill-formed UTF-8 in `input` is read as U+FFFD (as a browser decodes it); inputs over
// 1 GiB are refused. Thread-safe.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The shell's origin text of a URL text: scheme "://" serialised host, then ":" and the
// port only when the URL carries a non-default port. Nothing when the text does not
// parse as an absolute URL or the URL has no host (or an empty host).
// Examples: " HTTPS://User@Example.COM:443/x " gives "https://example.com";
// "https://a.example:8443/" gives "https://a.example:8443"; "corvellan://open?u=x" gives
// "corvellan://open"; "file:///x" (empty host), "data:,x" and "mailto:a@b" give nothing.
std::optional<std::string> origin_text(std::string_view input);
std::optional<std::string> origin_text(const Url& url);

// The URL Standard's percent-decode: each "%" followed by two hex digits becomes that
// byte; everything else, a lone "%" included, is kept. Bytes in, bytes out (no UTF-8
// decoding).
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded parsing: ordered name/value pairs, "+" as space,
// percent-decoding, UTF-8 decoding with U+FFFD replacement.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The value of the first pair named `name`, if any.
std::optional<std::string> first_form_value(std::string_view query, std::string_view name);

}  // namespace corvellan::url
