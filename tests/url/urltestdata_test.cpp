// SPDX-License-Identifier: MIT
// One test per row of the web-platform-tests URL table (urltestdata.json, read in place)
// and of the project's own rows in the same format (extra_urltestdata.json).

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "url/url.h"
#include "wpt_data.h"

namespace corvellan::url {
namespace {

struct Row {
  std::string name;
  std::size_t index = 0;
  nlohmann::json data;  // one object of the table
  std::string skip;     // reason to skip, when not empty
};

// Short on purpose: CTest's test names carry it. Failures show the row through SCOPED_TRACE.
void PrintTo(const Row& row, std::ostream* os) { *os << "row " << row.index; }

std::vector<Row> load(const std::string& path) {
  std::string error;
  const auto json = test::read_json(path, error);
  if (!json || !json->is_array()) {
    return {Row{"data_missing", 0, nlohmann::json::object(), "URL test data not available: " + error}};
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < json->size(); ++i) {
    const auto& item = (*json)[i];
    if (!item.is_object()) continue;  // comment strings
    Row row{test::case_name(item.value("input", ""), i), i, item, ""};
    const bool lone_surrogate =
        test::has_lone_surrogate(item.value("input", "")) ||
        (item.contains("base") && item["base"].is_string() && test::has_lone_surrogate(item["base"].get<std::string>()));
    if (lone_surrogate) row.skip = "input holds a lone UTF-16 surrogate (read as U+10FFFE), which UTF-8 input cannot carry";
    rows.push_back(std::move(row));
  }
  return rows;
}

// The application/x-www-form-urlencoded serializer (URLSearchParams' text form).
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  const auto encode = [&out](std::string_view text) {
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                        c == '-' || c == '.' || c == '_';
      if (keep) {
        out.push_back(ch);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

class UrlTable : public ::testing::TestWithParam<Row> {};

TEST_P(UrlTable, ParsesAsTheTableSays) {
  const Row& row = GetParam();
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  const auto& data = row.data;
  SCOPED_TRACE(data.dump(-1, ' ', true));
  const std::string input = data.at("input").get<std::string>();

  std::optional<Url> base;
  if (data.contains("base") && data["base"].is_string()) {
    auto parsed = parse(data["base"].get<std::string>());
    ASSERT_TRUE(parsed) << "base does not parse: " << parsed.error();
    base = std::move(*parsed);
  }
  const auto url = parse(input, base ? &*base : nullptr);

  if (data.value("failure", false)) {
    EXPECT_FALSE(url) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url) << url.error();
  const auto expect = [&](const char* field, std::string_view actual) {
    if (data.contains(field)) {
      EXPECT_EQ(actual, data[field].get<std::string>()) << field;
    }
  };
  expect("href", url->href());
  expect("protocol", url->protocol());
  expect("username", url->username());
  expect("password", url->password());
  expect("host", url->host());
  expect("hostname", url->hostname());
  expect("port", url->port());
  expect("pathname", url->pathname());
  expect("search", url->search());
  expect("hash", url->hash());
  expect("origin", url->origin());
  if (data.contains("searchParams")) {
    EXPECT_EQ(serialize_form(parse_form_urlencoded(url->query().value_or(""))), data["searchParams"].get<std::string>())
        << "searchParams";
  }

  // A serialisation parses back to itself.
  const auto again = parse(url->href());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->href(), url->href());
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Wpt, UrlTable, ::testing::ValuesIn(load(test::wpt_dir() + "/urltestdata.json")), row_name);
INSTANTIATE_TEST_SUITE_P(Extra, UrlTable,
                         ::testing::ValuesIn(load(CORVELLAN_SOURCE_DIR "/tests/url/extra_urltestdata.json")),
                         row_name);

}  // namespace
}  // namespace corvellan::url
