// SPDX-License-Identifier: MIT
#include "update/manifest.h"

#include "update/errors.h"
#include "update/json_messages.h"
#include "url/url.h"

namespace corvellan::update {
namespace {

// --- RFC 3339 ----------------------------------------------------------------------

class DateReader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader.
  explicit DateReader(std::string_view text) : text_(text) {}

  // `count` decimal digits.
  Result<int> digits(int count, const char* what) {
    // On failure the position stays at the offending character, and the message points there: in
    // "2024-1-05" the month fails at offset 6, where a second digit should be.
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9')
        return unexpected(fail(std::string("expected ") + std::to_string(count) + "-digit " + what));
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }
  // An `alt` of 0 means there is no alternative spelling. The error names only `c`, even where
  // both are accepted.
  Result<void> literal(char c, char alt = 0) {
    if (pos_ >= text_.size() || (text_[pos_] != c && (alt == 0 || text_[pos_] != alt)))
      return unexpected(fail(std::string("expected '") + c + "'"));
    ++pos_;
    return {};
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool at_end() const { return pos_ == text_.size(); }
  size_t pos() const { return pos_; }
  void advance() { ++pos_; }
  // Not bounds-checked, unlike peek(): call it only after peek() has succeeded or at_end() has
  // returned false.
  char current() const { return text_[pos_]; }
  // The offset is the current position, so a range error found after digits() points just past the
  // number: "2024-13-01" reports its month at offset 7.
  std::string fail(const std::string& what) const {
    return "invalid RFC 3339 date-time: " + what + " at offset " + std::to_string(pos_);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must be 1 to 12; parse_rfc3339() checks it before calling.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day comes last and does not shift the other months.
  // January and February therefore belong to the previous year. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so 399 is subtracted first for negative years to round down.
  // January of year 0 gives y = -1, era -1 and yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the number from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// --- JSON reading ------------------------------------------------------------------

using json_messages::invalid_type;

// An optional string member; null counts as absent.
Result<std::optional<std::string>> optional_string(const nlohmann::json& obj, const char* key) {
  // Three outcomes: an empty optional for a missing or null member, the text for a string, and an
  // error for any other type.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> url_string(const nlohmann::json& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a URL string"));
  auto parsed = url::parse(v.get<std::string>());
  if (!parsed) return unexpected("invalid value: string " + v.dump() + ", expected a URL: " + parsed.error());
  // Returns the parser's serialised form, which may differ from the text in the manifest.
  return std::string(parsed->href());
}

// Both members are required. Unlike in optional_string(), null is not the same as absent here: it
// is reported as a wrong type. The signature is only read as text at this point, not checked
// against anything.
Result<PlatformRelease> read_platform(const nlohmann::json& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a platform entry object"));
  auto u = v.find("url");
  if (u == v.end()) return unexpected(std::string("missing field `url`"));
  auto url_text = url_string(*u);
  if (!url_text) return unexpected(url_text.error());
  auto s = v.find("signature");
  if (s == v.end()) return unexpected(std::string("missing field `signature`"));
  if (!s->is_string()) return unexpected(invalid_type(*s, "a string"));
  return PlatformRelease{std::move(*url_text), s->get<std::string>()};
}

}  // namespace

// Reads strictly from left to right and returns at the first error, so each range check sits
// directly after its number and the reported offset stays close to the cause.
Result<DateTime> parse_rfc3339(std::string_view text) {
  // date-time = full-date "T" full-time; "T" and "Z" may be written in lower case.
  DateReader r(text);
  auto year = r.digits(4, "year");
  if (!year) return unexpected(year.error());
  if (auto ok = r.literal('-'); !ok) return unexpected(ok.error());
  auto month = r.digits(2, "month");
  if (!month) return unexpected(month.error());
  if (*month < 1 || *month > 12) return unexpected(r.fail("month out of range"));
  if (auto ok = r.literal('-'); !ok) return unexpected(ok.error());
  auto day = r.digits(2, "day");
  if (!day) return unexpected(day.error());
  // Relies on the month check above, since the month selects the table entry. 2023-02-29 is
  // refused here and 2024-02-29 accepted.
  if (*day < 1 || *day > days_in_month(*year, *month)) return unexpected(r.fail("day out of range"));
  if (auto ok = r.literal('T', 't'); !ok) return unexpected(ok.error());
  auto hour = r.digits(2, "hour");
  if (!hour) return unexpected(hour.error());
  if (*hour > 23) return unexpected(r.fail("hour out of range"));
  if (auto ok = r.literal(':'); !ok) return unexpected(ok.error());
  auto minute = r.digits(2, "minute");
  if (!minute) return unexpected(minute.error());
  if (*minute > 59) return unexpected(r.fail("minute out of range"));
  if (auto ok = r.literal(':'); !ok) return unexpected(ok.error());
  auto second = r.digits(2, "second");
  if (!second) return unexpected(second.error());
  // 60 is a leap second.
  if (*second > 60) return unexpected(r.fail("second out of range"));

  DateTime out;
  // time-secfrac = "." 1*DIGIT
  if (r.peek('.')) {
    r.advance();
    const size_t start = r.pos();
    // The weight of the first digit in nanoseconds: ".25" adds 2 * 100000000 and 5 * 10000000,
    // which makes 250000000. After nine digits the scale is 0, so further digits are accepted but
    // add nothing.
    std::uint32_t scale = 100000000;
    while (!r.at_end() && r.current() >= '0' && r.current() <= '9') {
      out.nanoseconds += static_cast<std::uint32_t>(r.current() - '0') * scale;
      scale /= 10;
      r.advance();
    }
    // A position that has not moved means the dot had no digit after it, as in "12:00:00.Z".
    if (r.pos() == start) return unexpected(r.fail("expected a digit of the fraction of a second"));
  }
  // time-offset = "Z" / time-numoffset
  if (r.peek('Z') || r.peek('z')) {
    r.advance();
  } else if (r.peek('+') || r.peek('-')) {
    const int sign = r.current() == '-' ? -1 : 1;
    r.advance();
    auto oh = r.digits(2, "offset hour");
    if (!oh) return unexpected(oh.error());
    if (*oh > 23) return unexpected(r.fail("offset hour out of range"));
    if (auto ok = r.literal(':'); !ok) return unexpected(ok.error());
    auto om = r.digits(2, "offset minute");
    if (!om) return unexpected(om.error());
    if (*om > 59) return unexpected(r.fail("offset minute out of range"));
    // The sign covers hours and minutes together: "-05:30" becomes -330, not -270.
    out.offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return unexpected(r.fail("expected 'Z' or a numeric offset"));
  }
  if (!r.at_end()) return unexpected(r.fail("unexpected trailing characters"));

  // The fields are local time, so the offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00
  // gives 3600 - 3600 = 0. The day count is 64-bit, which makes the multiplication 64-bit too. A
  // leap second gets the same value as the first second of the next minute.
  out.unix_seconds = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                     *hour * 3600 + *minute * 60 + *second - out.offset_minutes * 60;
  return out;
}

std::optional<PlatformRelease> Manifest::release_for(const std::string& platform_key) const {
  // Without a platform map the single release answers for every key. With a map, even an empty
  // one, an unknown key yields nothing and `dynamic` is not consulted.
  if (!platforms) return dynamic;
  auto it = platforms->find(platform_key);
  if (it == platforms->end()) return std::nullopt;
  return it->second;
}

// Stops at the first problem, so the caller gets either a fully checked manifest or one error
// message. Members it does not look up are ignored.
Result<Manifest> read_manifest(const nlohmann::json& value) {
  if (!value.is_object()) return unexpected(invalid_type(value, "an update manifest object"));
  Manifest m;

  // `version`, also accepted as `name`.
  auto v = value.find("version");
  auto n = value.find("name");
  // Presence alone counts: both names together are refused even if their values agree or one is
  // null.
  if (v != value.end() && n != value.end()) return unexpected(std::string("duplicate field `version`"));
  if (v == value.end()) v = n;
  if (v == value.end()) return unexpected(std::string("missing field `version`"));
  if (!v->is_string()) return unexpected(invalid_type(*v, "a semver version string"));
  const std::string& version_text = v->get_ref<const std::string&>();
  // Skips every leading 'v', so "v1.2.3" is parsed as "1.2.3". If nothing else remains, the result
  // is npos, and the parser gets an empty view because substr(npos) would throw.
  const size_t start = version_text.find_first_not_of('v');
  auto version = semver::parse(start == std::string::npos ? std::string_view{} : std::string_view(version_text).substr(start));
  if (!version) return unexpected(version.error());
  m.version = std::move(*version);

  auto notes = optional_string(value, "notes");
  if (!notes) return unexpected(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = optional_string(value, "pub_date");
  if (!pub_date) return unexpected(pub_date.error());
  // The outer Result has been checked above; this tests the optional inside it, so a missing or
  // null date is not parsed.
  if (*pub_date) {
    // Parsed only to validate it: the DateTime is dropped and the manifest keeps the original
    // text.
    if (auto parsed = parse_rfc3339(**pub_date); !parsed) return unexpected(errors::invalid_pub_date(parsed.error()));
  }
  m.pub_date = std::move(*pub_date);

  // A null `platforms` counts as absent and leads to the dynamic form. When a map is present, a
  // top-level `url` or `signature` is not read.
  if (auto p = value.find("platforms"); p != value.end() && !p->is_null()) {
    if (!p->is_object()) return unexpected(invalid_type(*p, "a map"));
    std::map<std::string, PlatformRelease> platforms;
    for (const auto& [key, entry] : p->items()) {
      auto release = read_platform(entry);
      // One bad entry rejects the whole manifest, even if it belongs to a platform other than the
      // running one.
      if (!release) return unexpected(release.error());
      platforms.emplace(key, std::move(*release));
    }
    m.platforms = std::move(platforms);
  } else {
    // A dynamic manifest: one download for every platform key.
    auto u = value.find("url");
    // Here null does count as missing, unlike `url` inside a platform entry, which reports a wrong
    // type.
    if (u == value.end() || u->is_null()) return unexpected(std::string(errors::kUrlNotSet));
    auto url_text = url_string(*u);
    if (!url_text) return unexpected(url_text.error());
    auto signature = optional_string(value, "signature");
    if (!signature) return unexpected(signature.error());
    // Comes after the type check, so a signature of the wrong type gets its own message and only a
    // missing or null one is "not set". This also makes the double dereference below valid.
    if (!*signature) return unexpected(std::string(errors::kSignatureNotSet));
    m.dynamic = PlatformRelease{std::move(*url_text), std::move(**signature)};
  }
  return m;
}

}  // namespace corvellan::update
