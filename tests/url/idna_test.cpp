// SPDX-License-Identifier: MIT
// The web-platform-tests host tables (toascii.json, IdnaTestV2.json, read in place):
// each input is parsed as "https://<input>/x"; a null output means the parse fails,
// otherwise the hostname must equal the output. One test per row, and one summary test
// per table that prints the pass count.
//
// Rows this machine's ICU cannot pass because its Unicode data is older than the
// table's are skipped with the reason: the input holds a code point that this ICU does
// not know, or one whose UTS #46 status changed after this ICU's Unicode version.

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "url/url.h"
#include "wpt_data.h"

namespace corvellan::url {
namespace {

struct HostRow {
  std::string table;
  std::string name;
  std::string input;
  std::optional<std::string> output;
  std::string skip;
};

void PrintTo(const HostRow& row, std::ostream* os) { *os << row.name; }

// Code points whose UTS #46 mapping or status changed in the IDNA tables for Unicode
// 15.1 and later (mapped instead of disallowed, ignored instead of disallowed, or a new
// mapping target).
bool idna_status_changed_after_15_0(UChar32 c) {
  return c == 0x04C0 || (c >= 0x10A0 && c <= 0x10C5) || c == 0x10C7 || c == 0x10CD || c == 0x1E9E ||
         c == 0x2132 || c == 0x2183 || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x206A && c <= 0x206F) || c == 0x3164 || c == 0xFFA0 ||
         (c >= 0x1D173 && c <= 0x1D17A) || c == 0x2F868 || c == 0x2F874 || c == 0x2F91F || c == 0x2F95F ||
         c == 0x2F9BF;
}

std::string unicode_version() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

bool icu_older_than_15_1() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  return version[0] < 15 || (version[0] == 15 && version[1] < 1);
}

// The reason this ICU cannot pass a row, or "" when it should.
std::string unicode_data_reason(std::string_view input) {
  if (!icu_older_than_15_1()) return "";
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(input.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(input.data(), i, length, c);
    char hex[16];
    std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
    if (c >= 0 && u_charType(c) == U_UNASSIGNED) {
      return std::string("holds ") + hex + ", unassigned in this ICU's Unicode " + unicode_version();
    }
    if (idna_status_changed_after_15_0(c)) {
      return std::string("holds ") + hex + ", whose UTS #46 status changed after this ICU's Unicode " +
             unicode_version();
    }
  }
  return "";
}

std::optional<std::string> parse_hostname(const std::string& input) {
  auto url = parse("https://" + input + "/x");
  if (!url) return std::nullopt;
  return std::string(url->hostname());
}

std::vector<HostRow> load(const std::string& table) {
  std::string error;
  const auto json = test::read_json(test::wpt_dir() + "/" + table, error);
  if (!json || !json->is_array()) {
    return {HostRow{table, "data_missing", "", std::nullopt, "URL test data not available: " + error}};
  }
  std::vector<HostRow> rows;
  for (std::size_t i = 0; i < json->size(); ++i) {
    const auto& item = (*json)[i];
    if (!item.is_object()) continue;
    HostRow row{table, test::case_name(item.value("input", ""), i), item.value("input", ""), std::nullopt, ""};
    if (item.contains("output") && item["output"].is_string()) row.output = item["output"].get<std::string>();
    if (row.input.empty()) continue;  // the tables' runner skips empty inputs
    if (test::has_lone_surrogate(row.input)) {
      row.skip = "input holds a lone UTF-16 surrogate (read as U+10FFFE), which UTF-8 input cannot carry";
    } else if (parse_hostname(row.input) != row.output) {
      const std::string reason = unicode_data_reason(row.input);
      if (!reason.empty()) row.skip = "needs newer Unicode data than this ICU: input " + reason;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<HostRow>& toascii_rows() {
  static const std::vector<HostRow> rows = load("toascii.json");
  return rows;
}
const std::vector<HostRow>& idna_rows() {
  static const std::vector<HostRow> rows = load("IdnaTestV2.json");
  return rows;
}

class HostTable : public ::testing::TestWithParam<HostRow> {};

TEST_P(HostTable, HostnameAsTheTableSays) {
  const HostRow& row = GetParam();
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  EXPECT_EQ(parse_hostname(row.input), row.output) << "input " << nlohmann::json(row.input).dump(-1, ' ', true);
}

std::string row_name(const ::testing::TestParamInfo<HostRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(ToAscii, HostTable, ::testing::ValuesIn(toascii_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(IdnaTestV2, HostTable, ::testing::ValuesIn(idna_rows()), row_name);

// Prints "<table>: <passed>/<rows> pass, <skipped> skipped" and the reason for each skip.
void summarise(const std::vector<HostRow>& rows) {
  if (rows.size() == 1 && rows[0].name == "data_missing") GTEST_SKIP() << rows[0].skip;
  std::size_t passed = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
  for (const auto& row : rows) {
    if (!row.skip.empty()) {
      ++skipped;
      std::printf("  skipped %s: %s\n", nlohmann::json(row.input).dump(-1, ' ', true).c_str(), row.skip.c_str());
    } else if (parse_hostname(row.input) == row.output) {
      ++passed;
    } else {
      ++failed;
    }
  }
  std::printf("%s: %zu/%zu rows pass, %zu skipped, %zu fail (ICU %s, Unicode %s)\n", rows[0].table.c_str(), passed,
              rows.size(), skipped, failed, U_ICU_VERSION, unicode_version().c_str());
  ::testing::Test::RecordProperty("passed", static_cast<int>(passed));
  ::testing::Test::RecordProperty("skipped", static_cast<int>(skipped));
  EXPECT_EQ(failed, 0u);
}

TEST(HostTableSummary, ToAscii) { summarise(toascii_rows()); }
TEST(HostTableSummary, IdnaTestV2) { summarise(idna_rows()); }

}  // namespace
}  // namespace corvellan::url
