// SPDX-License-Identifier: MIT
#include "url/host.h"

#include <array>
#include <cstdint>
#include <optional>

#include "common/ascii.h"
#include "common/utf8.h"
#include "url/encoding.h"
#include "url/icu.h"

namespace corvellan::url::detail {
namespace {

// One lookup answers both questions. The value 3 puts a byte in both sets, because the domain set
// contains the host set.
constexpr std::array<std::uint8_t, 256> make_forbidden_table() {
  // Bit 1: forbidden host code point. Bit 2: forbidden domain code point.
  std::array<std::uint8_t, 256> t{};
  // The explicit length is needed: the literal starts with a NUL, where a length taken from a C
  // string would stop at 0.
  for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) t[c] = 3;
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] |= 2;
  // A "%" still present after decoding is refused in a domain, while an opaque host may carry it.
  t['%'] |= 2;
  t[0x7F] |= 2;
  return t;
}
constexpr std::array<std::uint8_t, 256> kForbidden = make_forbidden_table();

bool is_forbidden_host_code_point(unsigned char c) { return (kForbidden[c] & 1) != 0; }
bool is_forbidden_domain_code_point(unsigned char c) { return (kForbidden[c] & 2) != 0; }

// Collects the high bits of all bytes and tests them once at the end, so the loop has no early
// exit.
bool is_ascii(std::string_view text) {
  unsigned bits = 0;
  for (char c : text) bits |= static_cast<unsigned char>(c);
  return (bits & 0x80u) == 0;
}

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// IPv6 parser. `in` is the text between the brackets.
const char* parse_ipv6(std::string_view in, std::array<std::uint16_t, 8>& address) {
  // The zeros matter later: the embedded IPv4 parts accumulate into their pieces, and the pieces
  // that "::" stands for are not written at all.
  address.fill(0);
  int piece_index = 0;
  // Piece index just after the "::", or -1 while none has been seen. It also serves to refuse a
  // second "::".
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  // Reading past the end gives -1, so looking one byte ahead needs no separate bounds check.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  // If c is ":", remaining must start with ":"; the address starts compressed.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return "invalid IPv6 address";
    p += 2;
    // The "::" takes up one piece itself, so "1:2:3:4:5:6:7::" is accepted but eight pieces and a
    // "::" are too many.
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    // Also keeps the writes below inside the array, since the loop goes on to store at
    // piece_index.
    if (piece_index == 8) return "invalid IPv6 address: too many pieces";
    if (at(p) == ':') {
      if (compress != -1) return "invalid IPv6 address: multiple compressions";
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four digits at most keep the value within 16 bits. A fifth digit is left unread and fails
    // below as an unexpected code point.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return "invalid IPv6 address: IPv4 part";
      p -= static_cast<std::size_t>(length);
      // Four decimal parts fill two pieces, so the first of them can be piece 6 at the latest.
      if (piece_index > 6) return "invalid IPv6 address: IPv4 part too late";
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return "invalid IPv6 address: IPv4 part";
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          return "invalid IPv6 address: IPv4 part";
        }
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          // Here -1 means no digit yet. A value of 0 followed by another digit is a leading zero,
          // so "0" passes and "01" does not.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return "invalid IPv6 address: IPv4 part with leading zero";
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return "invalid IPv6 address: IPv4 part out of range";
          ++p;
        }
        // Two decimal parts share one piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8.
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return "invalid IPv6 address: IPv4 part too short";
      // The IPv4 parts have already stored their pieces, so the store after this block must be
      // skipped.
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return "invalid IPv6 address: ends in ':'";
    } else if (at(p) != -1) {
      return "invalid IPv6 address: unexpected code point";
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end of the array. For "1::2" the 2 sits at index 2
    // with compress 2 and piece_index 3, so one swap exchanges indexes 2 and 7 and leaves zeros
    // between.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return "invalid IPv6 address: too few pieces";
  }
  return nullptr;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
  // The compressed run is the first longest run of two or more zero pieces.
  int compress = -1;
  // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
  // the first of two equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  out.push_back('[');
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    const std::uint16_t piece = address[static_cast<std::size_t>(i)];
    if (ignore0 && piece == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before the run has already written its ":", so one more completes the "::". A
      // run at index 0 has no such piece and writes both.
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (piece >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written regardless so that a zero piece
      // comes out as "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// IPv4 number parser: decimal, octal with a leading "0", hexadecimal with "0x".
// Values that do not fit are saturated (any of them is out of range for IPv4).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // The size tests leave a lone "0" to the decimal case, where it reads as zero.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left after its prefix and counts as zero.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    int digit = -1;
    if (radix == 16) {
      digit = hex_value(c);
    } else if (c >= '0' && c < '0' + radix) {
      digit = c - '0';
    }
    if (digit < 0) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // The cap lies above 2^32, the largest limit parse_ipv4 tests against, so a capped value still
    // fails there. It is also low enough that the next multiplication by 16 cannot overflow 64
    // bits.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// The "ends in a number" checker.
bool ends_in_a_number(std::string_view in) {
  if (in.empty()) return false;
  // One trailing dot is ignored, so "1.2.3.4." is still judged by its "4".
  if (in.back() == '.') in.remove_suffix(1);
  const std::size_t dot = in.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    // Decided before the number parser is asked: "09" is not valid octal, yet it must count as a
    // number so that parse_ipv4 rejects the host instead of it passing as a domain.
    if (digits) return true;
  }
  // Catches a hexadecimal last label such as "0x1f".
  return parse_ipv4_number(last).has_value();
}

// Writes to `out` only after every check has passed, so a failure leaves it as it was.
const char* parse_ipv4(std::string_view in, std::string& out) {
  if (!in.empty() && in.back() == '.' && in.size() > 1) in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = in.find('.', start);
    const std::string_view part = in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return "invalid IPv4 address: too many parts";
    const auto number = parse_ipv4_number(part);
    if (!number) return "invalid IPv4 address";
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return "invalid IPv4 address: part out of range";
  }
  // The last part fills the bytes the earlier ones leave: with one part the limit is 2^32, with
  // two 2^24, with four 2^8.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return "invalid IPv4 address: out of range";
  }
  std::uint64_t ipv4 = numbers[count - 1];
  // For "1.2.3" the sum is 3 + (1 << 24) + (2 << 16), which is written as 1.2.0.3.
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.append(std::to_string((ipv4 >> shift) & 0xFF));
    if (shift != 0) out.push_back('.');
  }
  return nullptr;
}

// No percent-decoding, lower-casing or IPv4 detection takes place here: "%41" and "A" both stay as
// written.
const char* parse_opaque_host(std::string_view in, std::string& out) {
  for (char c : in) {
    if (c != '%' && is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return "forbidden code point in host";
    }
  }
  append_encoded(out, in, EncodeSet::kC0Control);
  return nullptr;
}

// Opened once and shared by later calls. A failure is remembered too, so it is not tried again.
const UIDNA* uts46() {
  // The URL Standard's flags: CheckBidi, CheckJoiners, nontransitional processing;
  // UseSTD3ASCIIRules and VerifyDnsLength off. CheckHyphens off: its errors are ignored.
  static const UIDNA* const idna = []() -> const UIDNA* {
    const IcuIdna* icu = icu_idna();
    if (icu == nullptr) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* handle = icu->open_uts46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? handle : nullptr;
  }();
  return idna;
}

}  // namespace

const char* uts46_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return "IDNA processing is unavailable";
  const auto name_to_ascii = icu_idna()->name_to_ascii_utf8;
  // `out` may already hold text from the caller. On failure it is cut back to this length.
  const std::size_t begin = out.size();
  char stack[256];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const auto length = static_cast<int32_t>(domain.size());
  int32_t written =
      name_to_ascii(idna, domain.data(), length, stack, static_cast<int32_t>(sizeof stack), &info, &status);
  // On overflow ICU reports the full length needed, which sizes the second attempt. Status and
  // info must be reset first, since ICU functions return at once when handed a failing status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(begin + static_cast<std::size_t>(written));
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    written = name_to_ascii(idna, domain.data(), length, out.data() + begin, written, &info, &status);
  } else if (U_SUCCESS(status)) {
    out.append(stack, static_cast<std::size_t>(written));
  }
  // CheckHyphens and VerifyDnsLength are off: their errors do not count.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
    out.resize(begin);
    return "invalid domain";
  }
  return nullptr;
}

const char* domain_to_ascii(std::string_view domain, std::string& out) {
  const std::size_t begin = out.size();
  if (is_ascii(domain)) {
    // For an ASCII domain, UTS #46 processing amounts to ASCII lower-casing, and an
    // `xn--` label that is not valid Punycode is kept as written (lower-cased): the
    // Standard's ToASCII fallback for ASCII domains. ICU is not needed.
    if (domain.empty()) return "empty domain";
    out.resize(begin + domain.size());
    char* dest = out.data() + begin;
    // Gathers the table bits of the whole domain so that one test after the loop suffices.
    // Lower-casing changes letters only, so checking the byte before it is the same as checking it
    // after.
    std::uint8_t forbidden = 0;
    for (std::size_t i = 0; i < domain.size(); ++i) {
      const auto c = static_cast<unsigned char>(domain[i]);
      dest[i] = ascii_lower(domain[i]);
      forbidden |= kForbidden[c];
    }
    if ((forbidden & 2) != 0) {
      out.resize(begin);
      return "forbidden code point in domain";
    }
    return nullptr;
  }
  if (const char* error = uts46_to_ascii(domain, out)) {
    return error;
  }
  // A domain that maps to nothing (only ignored code points) is not a host.
  if (out.size() == begin) return "empty domain";
  // The check has to run on the mapped text, because IDNA mapping can turn non-ASCII characters
  // into ASCII ones such as "/".
  for (std::size_t i = begin; i < out.size(); ++i) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(out[i]))) {
      out.resize(begin);
      return "forbidden code point in domain";
    }
  }
  return nullptr;
}

// Brackets are tested first, so IPv6 works for opaque hosts as well. `type` is set only on
// success.
const char* parse_host(std::string_view input, bool is_opaque, std::string& out, HostType& type) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here as well, so the substring below has a length of at least zero.
    if (input.back() != ']' || input.size() < 2) return "unclosed IPv6 address";
    std::array<std::uint16_t, 8> address{};
    if (const char* error = parse_ipv6(input.substr(1, input.size() - 2), address)) return error;
    serialize_ipv6(address, out);
    type = HostType::kIPv6;
    return nullptr;
  }
  if (is_opaque) {
    if (const char* error = parse_opaque_host(input, out)) return error;
    type = input.empty() ? HostType::kEmpty : HostType::kOpaque;
    return nullptr;
  }
  // domain: the percent-decoded input, UTF-8 decoded with replacement.
  std::string decoded;
  // `domain` may come to view either of these strings, so they must live as long as it does.
  std::string raw;
  std::string_view domain = input;
  // Decoding comes before the domain rules, so "ex%41mple" is lower-cased and checked as
  // "exAmple".
  if (input.find('%') != std::string_view::npos) {
    raw.clear();
    append_percent_decoded(raw, input);
    domain = raw;
  }
  if (!is_ascii(domain) && !corvellan::is_valid_utf8(domain)) {
    decoded.clear();
    corvellan::append_utf8_replacing(decoded, domain);
    domain = decoded;
  }
  const std::size_t begin = out.size();
  if (const char* error = domain_to_ascii(domain, out)) return error;
  const std::string_view ascii_domain = std::string_view(out).substr(begin);
  // Asked of the mapped result, so digits that were written as fullwidth characters are recognised
  // as an IPv4 address too.
  if (ends_in_a_number(ascii_domain)) {
    // The view points into `out`, which is cut back and rewritten below, so the text needs storage
    // of its own.
    std::string copy;
    copy.assign(ascii_domain);
    out.resize(begin);
    if (const char* error = parse_ipv4(copy, out)) return error;
    type = HostType::kIPv4;
    return nullptr;
  }
  type = HostType::kDomain;
  return nullptr;
}

}  // namespace corvellan::url::detail
