// SPDX-License-Identifier: MIT
// The URL Standard's basic URL parser (without state override) and URL serializer.
// The parser works on UTF-8 bytes: every percent-encode set contains all non-ASCII code
// points, so encoding byte by byte equals the Standard's "UTF-8 percent-encode".

#include "url/url.h"

#include <cstring>
#include <limits>

#include "common/ascii.h"
#include "common/utf8.h"
#include "url/encoding.h"
#include "url/host.h"

namespace corvellan::url {

using detail::append_encoded;
using detail::EncodeSet;

namespace {

// Offset stored for a missing query or fragment, which keeps "absent" apart from "present but
// empty".
constexpr std::uint32_t kNpos = std::numeric_limits<std::uint32_t>::max();
// Lies outside 0 to 255, so the end of the input cannot be mistaken for a NUL byte.
constexpr int kEof = -1;
// Longer inputs are refused so that every offset fits in 32 bits.
constexpr std::size_t kMaxInput = std::size_t{1} << 30;

// Default port of a special scheme; 0 for "file" (special, no default port); -1 when
// the scheme is not special.
int special_scheme_port(std::string_view scheme) {
  // The length narrows the choice to at most two comparisons. They are case-sensitive, so the
  // scheme must already be lower-cased.
  switch (scheme.size()) {
    case 2:
      return scheme == "ws" ? 80 : -1;
    case 3:
      if (scheme == "ftp") return 21;
      if (scheme == "wss") return 443;
      return -1;
    case 4:
      if (scheme == "http") return 80;
      if (scheme == "file") return 0;
      return -1;
    case 5:
      return scheme == "https" ? 443 : -1;
    default:
      return -1;
  }
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

// Finds out, eight bytes at a time, whether `in` holds an ASCII tab or newline and
// whether it holds a non-ASCII byte.
void scan_input(std::string_view in, bool& tab_or_newline, bool& non_ascii) {
  // Multiplying this by a byte value repeats that byte in all eight positions of the word.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Non-zero when some byte of `word` equals the byte repeated in `pattern`.
  const auto has_byte = [](std::uint64_t word, std::uint64_t pattern) {
    // A matching byte becomes zero here. Subtracting one from it borrows into its high bit, and ~x
    // discards bytes whose high bit was set before. The borrow can also mark a byte above a real
    // match, which does no harm because the result is only compared with zero.
    const std::uint64_t x = word ^ pattern;
    return (x - kOnes) & ~x & kHighs;
  };
  std::uint64_t special = 0;
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t word;
    // memcpy allows a read at any alignment.
    std::memcpy(&word, in.data() + i, 8);
    high |= word & kHighs;
    special |= has_byte(word, kOnes * '\t') | has_byte(word, kOnes * '\n') | has_byte(word, kOnes * '\r');
  }
  for (; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    high |= c & 0x80u;
    special |= static_cast<std::uint64_t>(c == '\t' || c == '\n' || c == '\r');
  }
  tab_or_newline = special != 0;
  non_ascii = high != 0;
}

// A Windows drive letter: an ASCII alpha followed by ':' or '|'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// The form with ":" is the one stored in a parsed path; the path state rewrites "|" to it.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// "Starts with a Windows drive letter": two code points forming one, then the end or
// one of / \ ? #.
bool starts_with_windows_drive_letter(std::string_view s) {
  // "C:" and "C|/x" qualify, but "C:x" does not, since its third character continues the segment.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Segments are compared after percent-encoding, which leaves "%" alone, so a dot typed as "%2E" is
// still recognised.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

// States of the loop in Parser::run. A state looks at the code point at p, and the loop then moves
// p forward by one; a state that wants its successor to see the same code point steps p back
// first.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  // The text after a non-special scheme without a slash, as in "mailto:a". It has no segments, so
  // dots get no special treatment.
  kOpaquePath,
  kQuery,
  kFragment,
};

}  // namespace

// The URL record while it is being parsed. The path is kept serialised: each segment
// preceded by "/" for a list path, or the opaque path text.
class Parser {
 public:
  Result<Url> run(std::string_view input, const Url* base);

 private:
  // Clears what a previous call left behind. default_port_ and cleaned_ are not cleared here:
  // run() sets the one itself and empties the other before filling it.
  void reset() {
    // Keep the buffers' capacity between calls, but not after a very long input.
    constexpr std::size_t kKeep = std::size_t{1} << 16;
    for (std::string* text : {&scheme_, &username_, &password_, &host_, &path_, &query_, &fragment_, &buffer_,
                              &cleaned_}) {
      // Swapping with an empty string releases the memory, which clear() would keep.
      if (text->capacity() > kKeep) std::string().swap(*text);
    }
    scheme_.clear();
    username_.clear();
    password_.clear();
    host_.clear();
    path_.clear();
    query_.clear();
    fragment_.clear();
    buffer_.clear();
    host_type_ = HostType::kNone;
    port_.reset();
    has_query_ = false;
    has_fragment_ = false;
    opaque_path_ = false;
  }
  // Both tests rest on default_port_, so they are valid only once set_scheme has been called for
  // this URL.
  bool is_file() const { return default_port_ == 0; }
  bool special() const { return default_port_ >= 0; }

  // "Shorten a URL's path".
  void shorten_path() {
    // A file path that is just a drive, such as "/C:", is left alone so that ".." cannot climb
    // above the drive.
    if (is_file() && path_.size() == 3 && is_normalized_windows_drive_letter(std::string_view(path_).substr(1))) {
      return;
    }
    // Cuts the last segment together with its slash: "/a/b" becomes "/a" and "/a" becomes empty.
    // An empty path has no slash and stays empty.
    const std::size_t slash = path_.rfind('/');
    if (slash != std::string::npos) path_.resize(slash);
  }
  void copy_authority(const Url& base) {
    username_.assign(base.username());
    password_.assign(base.password());
    host_.assign(base.hostname());
    host_type_ = base.host_type_;
    port_ = base.port_;
  }
  void copy_path_and_query(const Url& base) {
    path_.assign(base.pathname());
    opaque_path_ = base.opaque_path_;
    // An absent and an empty query both leave query_ empty; has_query_ keeps the difference, and
    // with it the "?" in the result.
    const auto query = base.query();
    has_query_ = query.has_value();
    query_.assign(query.value_or(std::string_view()));
  }
  // After a base URL's path and query were copied: "?" starts an empty query, "#" a
  // fragment. False for any other code point.
  bool begin_query_or_fragment(int c, State& state) {
    if (c == '?') {
      query_.clear();
      has_query_ = true;
      state = State::kQuery;
      return true;
    }
    if (c == '#') {
      has_fragment_ = true;
      state = State::kFragment;
      return true;
    }
    return false;
  }
  // Scheme and default port are set together so that special() and is_file() match scheme_.
  void set_scheme(std::string_view scheme) {
    scheme_.assign(scheme);
    default_port_ = special_scheme_port(scheme_);
  }
  // The scheme must be set first, because special() decides between the domain and the opaque host
  // rules. host_ is emptied because parse_host appends.
  const char* parse_host_into(std::string_view text) {
    host_.clear();
    return detail::parse_host(text, !special(), host_, host_type_);
  }
  Url serialize() const;

  // buffer_ holds the scheme while it is lower-cased. cleaned_ owns the rewritten input, which
  // run() then reads through a view, so it must not change during the loop.
  std::string scheme_, username_, password_, host_, path_, query_, fragment_, buffer_, cleaned_;
  HostType host_type_ = HostType::kNone;
  std::optional<std::uint16_t> port_;
  // -1 for a scheme that is not special, 0 for "file", otherwise the port that is left out of the
  // result.
  int default_port_ = -1;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool opaque_path_ = false;
};

// Fills the member fields piece by piece and builds the Url from them at the end. Errors return at
// once and leave the fields half filled, which is why each run starts with reset().
Result<Url> Parser::run(std::string_view input, const Url* base) {
  reset();
  if (input.size() > kMaxInput) return unexpected("invalid URL: input too long");

  // Remove leading and trailing C0 control or space.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Remove all ASCII tab or newline; make the input well-formed UTF-8.
  bool needs_cleaning = false;
  bool non_ascii = false;
  scan_input(input, needs_cleaning, non_ascii);
  // The full UTF-8 check runs only when the scan found a non-ASCII byte.
  const bool bad_utf8 = non_ascii && !is_valid_utf8(input);
  if (needs_cleaning || bad_utf8) {
    cleaned_.clear();
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned_.push_back(c);
    }
    if (bad_utf8) {
      std::string fixed;
      append_utf8_replacing(fixed, cleaned_);
      cleaned_.swap(fixed);
    }
    // From here on the loop reads the cleaned copy, so the offsets below refer to that text and
    // not to the caller's.
    input = cleaned_;
  }

  const std::string_view in = input;
  // Positions are signed because p drops to -1 when parsing restarts from the first byte.
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining_starts_with = [&](std::ptrdiff_t p, char c) { return at(p + 1) == c; };

  State state = State::kSchemeStart;
  // reset() leaves this field alone, so without this line the scheme of the previous call would
  // still count.
  default_port_ = -1;
  // Start of the authority or host text in `in` (the Standard's buffer for those states).
  std::ptrdiff_t buffer_start = 0;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::uint32_t port_value = 0;
  bool port_digits = false;
  // The path segment being written (see the path state).
  bool segment_open = false;
  std::size_t segment_start = 0;

  for (std::ptrdiff_t p = 0;; ++p) {
    int c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          state = State::kScheme;
          buffer_start = p;
        } else {
          state = State::kNoScheme;
          // The same code point is read again by the next state; this works for empty input too,
          // where p becomes -1 and then 0.
          --p;
        }
        break;

      case State::kScheme:
        // The scheme's code points are collected as one run (ASCII alphanumeric, +, -, .).
        while (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') c = at(++p);
        if (c == ':') {
          buffer_.assign(in.substr(static_cast<std::size_t>(buffer_start), static_cast<std::size_t>(p - buffer_start)));
          // Lower-casing precedes the lookup and the comparison with the base, so "HTTP:" is
          // special.
          for (char& ch : buffer_) ch = ascii_lower(ch);
          set_scheme(buffer_);
          buffer_.clear();
          if (is_file()) {
            state = State::kFile;
          } else if (special() && base != nullptr && base->scheme() == scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::kPathOrAuthority;
            // p now stands on the slash, and the loop's own step moves past it.
            ++p;
          } else {
            opaque_path_ = true;
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over from the beginning.
          buffer_.clear();
          state = State::kNoScheme;
          // The loop's step brings p to 0, so text such as "a/b", first taken for a scheme, is
          // read again as a relative reference.
          p = -1;
        }
        break;

      case State::kNoScheme:
        // With an opaque base, a reference made of just a fragment is the one form accepted,
        // because there are no path segments to resolve against.
        if (base == nullptr || (base->opaque_path_ && c != '#')) {
          return unexpected(base == nullptr ? "invalid URL: missing scheme, and no base URL"
                                            : "invalid URL: relative URL against a base with an opaque path");
        } else if (base->opaque_path_ && c == '#') {
          set_scheme(base->scheme());
          copy_path_and_query(*base);
          has_fragment_ = true;
          state = State::kFragment;
        } else if (base->scheme() != "file") {
          state = State::kRelative;
          --p;
        } else {
          // A file base has its own state because drive letters change how its path is combined.
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
          buffer_start = p + 1;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        set_scheme(base->scheme());
        if (c == '/' || (special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(*base);
          copy_path_and_query(*base);
          // At the end of the input the reference is empty, and the base's path and query stand as
          // copied. The base's fragment is not taken over.
          if (!begin_query_or_fragment(c, state) && c != kEof) {
            query_.clear();
            has_query_ = false;
            // Drops the last segment of the base before the new ones are added: "c" against "/a/b"
            // leaves "/a" and then gives "/a/c".
            shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
          // The authority text starts after the second slash, on which p stands now.
          buffer_start = p + 1;
        } else {
          // Only the authority is inherited. path_ is still empty, so "/x" replaces the whole path
          // of the base.
          copy_authority(*base);
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/')) {
          ++p;
        } else {
          // Missing slashes are tolerated: for "http:h" the "h" is read again as the start of the
          // authority.
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          buffer_start = p;
          --p;
        }
        break;

      case State::kAuthority: {
        // Skip to the next code point that matters here.
        const bool is_special = special();
        // The scan passes over ":" because its meaning is open until an "@" shows up: it may
        // separate a password or a port.
        while (p < n) {
          const char ch = in[static_cast<std::size_t>(p)];
          if (ch == '@' || ch == '/' || ch == '?' || ch == '#' || (ch == '\\' && is_special)) break;
          ++p;
        }
        c = at(p);
        if (c == '@') {
          // Credentials: everything before the last "@"; earlier "@"s are kept as "%40".
          std::string& first = password_token_seen ? password_ : username_;
          // In "u:p@q@h" the first "@" yields the user "u" and the password "p". The second shows
          // that the first belonged to the password, which becomes "p%40q", and the host is "h".
          if (at_sign_seen) first.append("%40");
          at_sign_seen = true;
          for (std::ptrdiff_t i = buffer_start; i < p; ++i) {
            const auto b = static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
            // The first ":" separates the user name from the password and is dropped. Later ones
            // are part of the password and are encoded as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? password_ : username_, b, EncodeSet::kUserinfo);
          }
          buffer_start = p + 1;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer_start == p) return unexpected("invalid URL: credentials without a host");
          // Goes back to the byte after the last "@", or to the start of the authority, so that
          // the host state reads the same text again, this time looking for a port.
          p = buffer_start - 1;
          state = State::kHost;
        }
        break;
      }

      case State::kHost: {
        const bool is_special = special();
        while (p < n) {
          const char ch = in[static_cast<std::size_t>(p)];
          // Brackets stop the scan so that the flag below follows them; a ":" between them belongs
          // to an IPv6 address and does not start a port.
          if (ch == ':' || ch == '/' || ch == '?' || ch == '#' || ch == '[' || ch == ']' ||
              (ch == '\\' && is_special)) {
            break;
          }
          ++p;
        }
        c = at(p);
        if (c == ':' && !inside_brackets) {
          // A port without a host is refused for non-special schemes too.
          if (buffer_start == p) return unexpected("invalid URL: missing host");
          const auto text = in.substr(static_cast<std::size_t>(buffer_start), static_cast<std::size_t>(p - buffer_start));
          if (const char* error = parse_host_into(text)) return unexpected(std::string("invalid URL: ") + error);
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (special() && buffer_start == p) return unexpected("invalid URL: missing host");
          const auto text = in.substr(static_cast<std::size_t>(buffer_start), static_cast<std::size_t>(p - buffer_start));
          if (const char* error = parse_host_into(text)) return unexpected(std::string("invalid URL: ") + error);
          --p;
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
        }
        break;
      }

      case State::kPort:
        if (is_ascii_digit(c)) {
          port_digits = true;
          port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after each digit, so the value stays far below the 32-bit limit however many
          // digits follow. Leading zeros are accepted: "0080" is 80.
          if (port_value > 65535) return unexpected("invalid URL: port out of range");
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // A ":" with no digits after it is allowed and leaves the port unset.
          if (port_digits) {
            if (default_port_ > 0 && static_cast<int>(port_value) == default_port_) {
              port_.reset();
            } else {
              port_ = static_cast<std::uint16_t>(port_value);
            }
          }
          state = State::kPathStart;
          --p;
        } else {
          return unexpected("invalid URL: invalid port");
        }
        break;

      case State::kFile:
        // The state is also entered from kNoScheme for a relative reference, where no scheme has
        // been set yet.
        set_scheme("file");
        host_.clear();
        host_type_ = HostType::kEmpty;
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme() == "file") {
          host_.assign(base->hostname());
          host_type_ = base->host_type_;
          copy_path_and_query(*base);
          if (!begin_query_or_fragment(c, state) && c != kEof) {
            query_.clear();
            has_query_ = false;
            // A reference that names its own drive replaces the base's path entirely; otherwise
            // just the last segment of the base is dropped.
            if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p)))) {
              shorten_path();
            } else {
              path_.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
          buffer_start = p + 1;
        } else {
          if (base != nullptr && base->scheme() == "file") {
            host_.assign(base->hostname());
            host_type_ = base->host_type_;
            const std::string_view base_path = base->pathname();
            if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p))) &&
                base_path.size() >= 3 && base_path[0] == '/' &&
                is_normalized_windows_drive_letter(base_path.substr(1, 2)) &&
                (base_path.size() == 3 || base_path[3] == '/')) {
              path_.append(base_path.substr(0, 3));
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          // Steps back so that the path states see the terminator again; the length below adds the
          // one back for the same reason.
          --p;
          const auto text = in.substr(static_cast<std::size_t>(buffer_start),
                                      static_cast<std::size_t>(p + 1 - buffer_start));
          if (is_windows_drive_letter(text)) {
            // The drive letter quirk: the text is the first path segment, not a host.
            path_.push_back('/');
            path_.append(text);
            // The path state finds this segment open and appends nothing before the terminator. It
            // then checks the text already there, which is how "C|" becomes "C:".
            segment_start = 1;
            segment_open = true;
            state = State::kPath;
          } else if (text.empty()) {
            host_.clear();
            host_type_ = HostType::kEmpty;
            state = State::kPathStart;
          } else {
            if (const char* error = parse_host_into(text)) return unexpected(std::string("invalid URL: ") + error);
            // Compared after host parsing, so "LOCALHOST" is dropped as well and the URL is left
            // with an empty host.
            if (host_ == "localhost") {
              host_.clear();
              host_type_ = HostType::kEmpty;
            }
            state = State::kPathStart;
          }
        }
        break;

      case State::kPathStart:
        if (special()) {
          state = State::kPath;
          // A first slash is consumed here because the path state writes its own. With any other
          // code point, or at the end of the input, p steps back, so a special URL gets at least
          // "/" as its path.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          has_query_ = true;
          state = State::kQuery;
        } else if (c == '#') {
          has_fragment_ = true;
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        // The current segment (the Standard's buffer) is written straight into the path,
        // after its "/", and checked for dot segments when it ends.
        if (!segment_open) {
          path_.push_back('/');
          segment_start = path_.size();
          segment_open = true;
        }
        const bool is_special = special();
        std::ptrdiff_t run = p;
        while (run < n) {
          const char ch = in[static_cast<std::size_t>(run)];
          if (ch == '/' || ch == '?' || ch == '#' || (ch == '\\' && is_special)) break;
          ++run;
        }
        append_encoded(path_, in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(run - p)),
                       EncodeSet::kPath);
        p = run;
        const int end = at(p);
        const bool slash = end == '/' || (is_special && end == '\\');
        const std::string_view segment = std::string_view(path_).substr(segment_start);
        if (is_double_dot_segment(segment)) {
          // Takes the ".." and its slash off again before the parent is removed: "/a/b/.." becomes
          // "/a/b" and then "/a".
          path_.resize(segment_start - 1);
          shorten_path();
          // A dot segment that ends the path leaves a directory, so "/a/b/.." gives "/a/". When a
          // slash follows, the next segment writes it instead.
          if (!slash) path_.push_back('/');
        } else if (is_single_dot_segment(segment)) {
          path_.resize(segment_start - 1);
          if (!slash) path_.push_back('/');
        } else if (is_file() && segment_start == 1 && is_windows_drive_letter(segment)) {
          // Only the first segment of a file path is rewritten. Index 2 is the second character of
          // the letter pair in "/C|".
          path_[segment_start + 1] = ':';
        }
        // After a slash the loop comes back to this state and opens a new segment even at the end
        // of the input, which keeps the final "/" of "/a/".
        segment_open = false;
        if (end == '?') {
          has_query_ = true;
          state = State::kQuery;
        } else if (end == '#') {
          has_fragment_ = true;
          state = State::kFragment;
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '#') {
          has_fragment_ = true;
          state = State::kFragment;
        } else if (c == '?') {
          has_query_ = true;
          state = State::kQuery;
        } else if (c == ' ') {
          // A space right before "?" or "#" is encoded so that it cannot end the path.
          const int next = at(p + 1);
          path_.append(next == '?' || next == '#' ? "%20" : " ");
        } else if (c != kEof) {
          append_encoded(path_, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery: {
        // p may equal n after a final "?". The search then finds nothing and an empty query is
        // stored.
        std::size_t end = in.find('#', static_cast<std::size_t>(p));
        if (end == std::string_view::npos) end = in.size();
        // The special-query set differs from the other in encoding the apostrophe, so "'" becomes
        // "%27" for http but not for a non-special scheme.
        append_encoded(query_, in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                       special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        p = static_cast<std::ptrdiff_t>(end);
        if (p < n) {
          has_fragment_ = true;
          state = State::kFragment;
        }
        break;
      }

      case State::kFragment:
        // A further "#" is ordinary text here, since the fragment takes the rest of the input.
        append_encoded(fragment_, in.substr(static_cast<std::size_t>(p)), EncodeSet::kFragment);
        p = n;
        break;
    }
    if (p >= n) break;
  }
  return serialize();
}

// Joins the parts into one string and records where each begins and ends, so that the accessors
// can hand out slices of it. An offset is taken right before or after the text it bounds, so
// appends and offset lines must keep their order.
Url Parser::serialize() const {
  Url url;
  std::string& h = url.href_;
  // The extra 16 covers the separators and a port: ":", "//", ":", "@", ":", five digits, "?" and
  // "#" come to 13.
  h.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
            query_.size() + fragment_.size() + 16);
  const auto pos = [&h] { return static_cast<std::uint32_t>(h.size()); };
  h.append(scheme_);
  url.scheme_end = pos();
  h.push_back(':');
  // Tests the type and not the text, so an empty host still writes "//".
  if (host_type_ != HostType::kNone) {
    h.append("//");
    url.username_begin = pos();
    h.append(username_);
    url.username_end = pos();
    // Without a password the range is empty and placed after the user name; with one it starts
    // past the ":".
    url.password_begin = url.password_end = pos();
    if (!password_.empty()) {
      h.push_back(':');
      url.password_begin = pos();
      h.append(password_);
      url.password_end = pos();
    }
    // A password without a user name is kept as ":p@".
    if (!username_.empty() || !password_.empty()) h.push_back('@');
    url.host_begin = pos();
    h.append(host_);
    url.host_end = pos();
    url.port_begin = url.port_end = pos();
    if (port_) {
      h.push_back(':');
      url.port_begin = pos();
      h.append(std::to_string(*port_));
      url.port_end = pos();
    }
  } else {
    // Every authority range is empty at the same place, so those accessors return empty text.
    url.username_begin = url.username_end = url.password_begin = url.password_end = pos();
    url.host_begin = url.host_end = url.port_begin = url.port_end = pos();
    // Without a host, a path starting with an empty segment would read as an authority.
    if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') h.append("/.");
  }
  // Taken after the "/." that may have been added, so pathname() does not include it.
  url.path_begin = pos();
  h.append(path_);
  url.query_begin = kNpos;
  url.fragment_begin = kNpos;
  if (has_query_) {
    // Points at the "?" itself: search() includes it and query() skips it. The fragment offset
    // treats "#" the same way.
    url.query_begin = pos();
    h.push_back('?');
    h.append(query_);
  }
  if (has_fragment_) {
    url.fragment_begin = pos();
    h.push_back('#');
    h.append(fragment_);
  }
  url.port_ = port_;
  url.host_type_ = host_type_;
  url.opaque_path_ = opaque_path_;
  return url;
}

Result<Url> parse(std::string_view input, const Url* base) {
  // The parser's buffers keep their capacity from one call to the next.
  thread_local Parser parser;
  // Each thread has its own parser. The returned Url owns its string and does not depend on those
  // buffers.
  return parser.run(input, base);
}

// --- Url accessors -------------------------------------------------------------------

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end); }

std::string Url::protocol() const {
  std::string out(scheme());
  out.push_back(':');
  return out;
}

// The view points into href_ and is valid only as long as this Url is alive and unchanged; the
// same goes for the other accessors that return views.
std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin, username_end - username_begin);
}

std::string_view Url::password() const {
  return std::string_view(href_).substr(password_begin, password_end - password_begin);
}

std::string_view Url::hostname() const {
  return std::string_view(href_).substr(host_begin, host_end - host_begin);
}

std::string Url::host() const {
  std::string out(hostname());
  // A port equal to the scheme's default was dropped in parsing, so it does not appear here.
  if (port_) {
    out.push_back(':');
    out.append(port());
  }
  return out;
}

std::string_view Url::port() const {
  return std::string_view(href_).substr(port_begin, port_end - port_begin);
}

std::string_view Url::pathname() const {
  // The path ends at whichever comes first, "?", "#" or the end of the string.
  const std::uint32_t end = query_begin != kNpos ? query_begin
                            : fragment_begin != kNpos ? fragment_begin
                                                      : static_cast<std::uint32_t>(href_.size());
  return std::string_view(href_).substr(path_begin, end - path_begin);
}

std::optional<std::string_view> Url::query() const {
  if (query_begin == kNpos) return std::nullopt;
  const std::uint32_t end = fragment_begin != kNpos ? fragment_begin : static_cast<std::uint32_t>(href_.size());
  return std::string_view(href_).substr(query_begin + 1, end - query_begin - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin == kNpos) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin + 1);
}

std::string_view Url::search() const {
  if (query_begin == kNpos) return {};
  const std::uint32_t end = fragment_begin != kNpos ? fragment_begin : static_cast<std::uint32_t>(href_.size());
  // A bare "?" counts as nothing here, unlike in query().
  if (end - query_begin <= 1) return {};
  return std::string_view(href_).substr(query_begin, end - query_begin);
}

std::string_view Url::hash() const {
  // A bare "#" likewise gives an empty result.
  if (fragment_begin == kNpos || href_.size() - fragment_begin <= 1) return {};
  return std::string_view(href_).substr(fragment_begin);
}

bool Url::is_special() const { return special_scheme_port(scheme()) >= 0; }

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    // The origin of a blob URL is that of the URL in its path, for http(s) only.
    auto inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  // "file" is missing from this list although it is special, so its origin is the text "null", as
  // it is for non-special schemes.
  if (s == "ftp" || s == "http" || s == "https" || s == "ws" || s == "wss") {
    std::string out(s);
    out.append("://");
    out.append(host());
    return out;
  }
  return "null";
}

// --- Origin text ---------------------------------------------------------------------

std::optional<std::string> origin_text(const Url& url) {
  // An empty host (file:///x) counts as no host: there is nothing to name.
  if (url.host_type() == HostType::kNone || url.host_type() == HostType::kEmpty) return std::nullopt;
  std::string out;
  // The 3 is for "://" and the 6 for ":" with up to five port digits.
  out.reserve(url.scheme().size() + 3 + url.hostname().size() + 6);
  out.append(url.scheme());
  out.append("://");
  out.append(url.hostname());
  if (url.port_number()) {
    out.push_back(':');
    out.append(url.port());
  }
  return out;
}

std::optional<std::string> origin_text(std::string_view input) {
  auto url = parse(input);
  // Text that does not parse and a URL without a host both come back as nullopt, so the caller
  // cannot tell them apart.
  if (!url) return std::nullopt;
  return origin_text(*url);
}

}  // namespace corvellan::url
