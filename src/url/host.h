// SPDX-License-Identifier: MIT
#pragma once
// The URL Standard's host parser. Internal to src/url.

#include <string>
#include <string_view>

#include "url/url.h"

namespace corvellan::url::detail {

// Parses `input` (the host text of a URL, UTF-8, not yet percent-decoded) and appends
// the serialised host to `out`. `is_opaque` is true for non-special schemes. Returns
// nullptr on success, or a short description of the failure.
const char* parse_host(std::string_view input, bool is_opaque, std::string& out, HostType& type);

// UTS #46 ToASCII through the host's ICU (url/icu.h) with the URL Standard's flags
// (CheckBidi, CheckJoiners, nontransitional; UseSTD3ASCIIRules, CheckHyphens and
// VerifyDnsLength off). Appends the result to `out`; returns nullptr or a description of
// the failure. domain_to_ascii uses it for non-ASCII domains only; the fuzzer checks that
// ASCII domains agree with it.
const char* uts46_to_ascii(std::string_view domain, std::string& out);

// The URL Standard's "domain to ASCII" with beStrict false, including the forbidden
// domain code point check. `domain` is well-formed UTF-8.
const char* domain_to_ascii(std::string_view domain, std::string& out);

}  // namespace corvellan::url::detail
