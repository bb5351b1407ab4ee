// SPDX-License-Identifier: MIT
// The shell side of a bridge request: the invoke key, the header checks on the request
// scheme (one named row per case), the message path's checks, and the answers.
#include "bridge/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "bridge/names.h"

namespace corvellan::bridge {
namespace {

using nlohmann::json;

// Made once as the process starts and shared by the cases below. kHead and kMessageRows are built
// from it at start-up too, and namespace-scope objects in one source file are initialised in the
// order they are defined, so this must stay above them.
const std::string kKey = make_invoke_key();

TEST(InvokeKey, SixtyFourHexDigitsFreshEachTime) {
  EXPECT_EQ(kKey.size(), 64u);
  EXPECT_EQ(kKey.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls in a row must differ, which a fixed key of the right form would fail.
  EXPECT_NE(make_invoke_key(), make_invoke_key());
}

TEST(InvokeKey, MatchesOnlyItself) {
  EXPECT_TRUE(key_matches(kKey, kKey));
  std::string other = kKey;
  // Swaps the last digit for another hex digit, so a key ending in 7 ends in 0 and one ending in 0
  // ends in 1. Length and alphabet stay right, and a comparison that stopped before the last digit
  // would be caught.
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_FALSE(key_matches(other, kKey));
  // A key cut to 63 digits and one grown to 65 agree with the real key over their common length,
  // so the lengths have to be compared as well.
  EXPECT_FALSE(key_matches(kKey.substr(0, 63), kKey));
  EXPECT_FALSE(key_matches(kKey + "0", kKey));
  EXPECT_FALSE(key_matches("", kKey));
  EXPECT_FALSE(key_matches("", ""));  // no key set: nothing matches
}

// What a request on the scheme comes to: dropped, answered at once (status and text),
// or a call.
enum class Expect { kDropped, kAnswer, kCall };
// One request and the outcome it must have. The first fields say which headers headers_for sends,
// the last three what the Receive case checks.
struct HeaderRow {
  const char* name;
  const char* method;
  // When false the header is left out altogether and key_value is not looked at.
  bool key;  // sends the invoke-key header
  const char* key_value;  // nullptr: the run's key
  bool origin;
  const char* callback;  // nullptr: header absent
  // nullptr leaves the header out, as for callback. A row that expects a call needs both ids,
  // because the test compares them as text with the parsed numbers.
  const char* error;
  Expect expect;
  // Status and text are read for kAnswer rows; the others hold 0 and an empty text.
  int status;
  const char* text;
};
// GoogleTest finds this overload by argument-dependent lookup and shows the row's name in its
// output. Without it the struct would be printed as raw bytes.
void PrintTo(const HeaderRow& row, std::ostream* os) { *os << row.name; }

// The rows also fix the order of the checks. A wrong key is dropped even with GET or with the
// other headers absent, while an absent key is answered with 400. With the right key, Origin is
// looked at before the callback id. Ids are unsigned 32-bit decimals: 4294967295 passes, while
// 4294967296, -1 and an id with a trailing blank are refused.
const HeaderRow kHeaderRows[] = {
    {"complete", "POST", true, nullptr, true, "1", "2", Expect::kCall, 0, ""},
    {"largest_ids", "POST", true, nullptr, true, "4294967295", "0", Expect::kCall, 0, ""},
    {"no_invoke_key", "POST", false, nullptr, true, "1", "2", Expect::kAnswer, 400,
     "missing Corvellan-Invoke-Key header"},
    {"nothing_at_all", "POST", false, nullptr, false, nullptr, nullptr, Expect::kAnswer, 400,
     "missing Corvellan-Invoke-Key header"},
    {"wrong_key", "POST", true, "0000", true, "1", "2", Expect::kDropped, 0, ""},
    {"empty_key", "POST", true, "", true, "1", "2", Expect::kDropped, 0, ""},
    {"wrong_key_and_nothing_else", "POST", true, "x", false, nullptr, nullptr, Expect::kDropped, 0, ""},
    {"wrong_key_other_method", "GET", true, "x", true, "1", "2", Expect::kDropped, 0, ""},
    {"no_origin", "POST", true, nullptr, false, "1", "2", Expect::kAnswer, 400, "missing Origin header"},
    {"no_callback", "POST", true, nullptr, true, nullptr, "2", Expect::kAnswer, 400,
     "missing Corvellan-Callback header"},
    {"no_error", "POST", true, nullptr, true, "1", nullptr, Expect::kAnswer, 400, "missing Corvellan-Error header"},
    {"origin_checked_before_callback", "POST", true, nullptr, false, nullptr, nullptr, Expect::kAnswer, 400,
     "missing Origin header"},
    {"callback_not_a_number", "POST", true, nullptr, true, "abc", "2", Expect::kAnswer, 400,
     "invalid Corvellan-Callback header"},
    {"callback_negative", "POST", true, nullptr, true, "-1", "2", Expect::kAnswer, 400,
     "invalid Corvellan-Callback header"},
    {"callback_too_large", "POST", true, nullptr, true, "4294967296", "2", Expect::kAnswer, 400,
     "invalid Corvellan-Callback header"},
    {"callback_empty", "POST", true, nullptr, true, "", "2", Expect::kAnswer, 400, "invalid Corvellan-Callback header"},
    {"error_with_blank", "POST", true, nullptr, true, "1", "2 ", Expect::kAnswer, 400, "invalid Corvellan-Error header"},
    {"get", "GET", true, nullptr, true, "1", "2", Expect::kAnswer, 405, "the bridge takes POST requests only"},
};

Headers headers_for(const HeaderRow& row) {
  Headers headers{{"Content-Type", "application/json"}};
  // The test is for a null pointer, not for an empty text, so the empty_key row really sends the
  // header with an empty value.
  if (row.key) headers.emplace_back("Corvellan-Invoke-Key", row.key_value ? row.key_value : kKey);
  if (row.origin) headers.emplace_back("Origin", "https://desk.corvellan.org");
  if (row.callback) headers.emplace_back("Corvellan-Callback", row.callback);
  if (row.error) headers.emplace_back("Corvellan-Error", row.error);
  return headers;
}

// Shared by the tests for successes, errors and the preflight. Page script can read an answer from
// another origin only if that origin is allowed, and can see a header of the shell's own only if
// it is exposed; without the second check a page might be unable to tell an error from a result.
void expect_cors(const HttpAnswer& answer) {
  EXPECT_EQ(find_header(answer.headers, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(find_header(answer.headers, "Access-Control-Expose-Headers"), kOutcomeHeader);
}

class HeaderChecks : public testing::TestWithParam<HeaderRow> {};
TEST_P(HeaderChecks, Receive) {
  const HeaderRow& row = GetParam();
  const Headers headers = headers_for(row);
  // The path is percent-encoded: %3A is a colon and %7C a bar, so the command key expected below
  // is plugin:app|version.
  const auto received = receive_request({row.method, "/plugin%3Aapp%7Cversion", headers, "{\"a\":1}"}, kKey);
  switch (row.expect) {
    case Expect::kDropped:
      // ASSERT_TRUE leaves the test body when it fails, so the std::get after it is not reached
      // with the wrong alternative, where it would throw.
      ASSERT_TRUE(std::holds_alternative<Dropped>(received));
      EXPECT_EQ(std::get<Dropped>(received).line, kWrongKeyLine);
      break;
    case Expect::kAnswer: {
      ASSERT_TRUE(std::holds_alternative<HttpAnswer>(received));
      const auto& answer = std::get<HttpAnswer>(received);
      EXPECT_EQ(answer.status, row.status);
      EXPECT_EQ(answer.body, row.text);
      EXPECT_EQ(answer.content_type, "text/plain");
      EXPECT_EQ(find_header(answer.headers, kOutcomeHeader), "error");
      expect_cors(answer);
      break;
    }
    case Expect::kCall: {
      ASSERT_TRUE(std::holds_alternative<Call>(received));
      const auto& call = std::get<Call>(received);
      EXPECT_EQ(call.transport, Transport::kScheme);
      EXPECT_EQ(call.key, "plugin:app|version");
      // Comparing as text also covers the number's type: the largest id, 4294967295, would print
      // as -1 from a signed 32-bit field.
      EXPECT_EQ(std::to_string(call.callback), row.callback);
      EXPECT_EQ(std::to_string(call.error), row.error);
      EXPECT_EQ(call.page_url, "https://desk.corvellan.org");
      // receive_request hands the body on undecoded; decode is the separate step that turns it
      // into a JSON value.
      EXPECT_EQ(decode(call.payload).value(), json({{"a", 1}}));
      break;
    }
  }
}
// The row name becomes the end of the test's name, as in Rows/HeaderChecks.Receive/no_origin.
// GoogleTest needs these names to be unique and made of letters, digits and underscores, which
// limits what a new row may be called.
INSTANTIATE_TEST_SUITE_P(Rows, HeaderChecks, testing::ValuesIn(kHeaderRows),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A full set of headers with a valid key and ids 7 and 8; callers vary the content type. The names
// are in lower case, unlike those of headers_for. The key must stay the second entry, because
// BoundsNeverApplyToAWrongKey overwrites it by index.
Headers complete_headers(std::string content_type = "application/json") {
  return {{"content-type", std::move(content_type)},
          {"corvellan-invoke-key", kKey},
          {"origin", "corvellan-local://localhost"},
          {"corvellan-callback", "7"},
          {"corvellan-error", "8"}};
}

TEST(ReceiveRequest, HeaderNamesInAnyCase) {
  const Headers headers = complete_headers();
  EXPECT_TRUE(std::holds_alternative<Call>(receive_request({"POST", "/version", headers, ""}, kKey)));
}

// A browser sends the preflight by itself and does not put the page's custom headers on it, so
// OPTIONS has to be settled before the key check, which would otherwise answer 400, and before the
// POST-only check, which would answer 405.
TEST(ReceiveRequest, PreflightIsAnsweredWithoutAnyHeader) {
  const Headers none;
  const auto received = receive_request({"OPTIONS", "/plugin%3Aapp%7Cversion", none, ""}, kKey);
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(received));
  const auto& answer = std::get<HttpAnswer>(received);
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(find_header(answer.headers, "Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(find_header(answer.headers, "Access-Control-Allow-Headers"), "*");
  expect_cors(answer);
}

// The leading slash is dropped and the rest decoded byte by byte: %20 gives a blank, and %FF stays
// the single byte FF although that is not valid UTF-8.
TEST(ReceiveRequest, CommandKeyIsThePercentDecodedPath) {
  const Headers headers = complete_headers();
  for (const auto& [path, key] : std::vector<std::pair<std::string, std::string>>{
           {"/plugin%3Adeep-link%7Cget_current", "plugin:deep-link|get_current"},
           {"/version", "version"},
           {"/", ""},
           {"/%E2%82%AC%20x", "\xE2\x82\xAC x"},
           {"/%FF", "\xFF"}}) {
    const auto received = receive_request({"POST", path, headers, ""}, kKey);
    ASSERT_TRUE(std::holds_alternative<Call>(received)) << path;
    EXPECT_EQ(std::get<Call>(received).key, key) << path;
  }
}

TEST(ReceiveRequest, BodyKinds) {
  const Headers bytes_headers = complete_headers("application/octet-stream");
  // The length 3 is given because the first byte is NUL; built from the literal alone, the string
  // would end before it.
  auto bytes = receive_request({"POST", "/x", bytes_headers, std::string("\x00\xFF{", 3)}, kKey);
  ASSERT_TRUE(std::holds_alternative<Call>(bytes));
  EXPECT_EQ(decode(std::get<Call>(bytes).payload).value(), json::binary({0x00, 0xFF, '{'}));

  // The charset parameter after the media type must not stop the body from being taken as JSON.
  const Headers json_headers = complete_headers("application/json; charset=utf-8");
  auto empty = receive_request({"POST", "/x", json_headers, ""}, kKey);
  ASSERT_TRUE(std::holds_alternative<Call>(empty));
  EXPECT_TRUE(decode(std::get<Call>(empty).payload).value().is_null());

  auto broken = receive_request({"POST", "/x", json_headers, "{"}, kKey);
  ASSERT_TRUE(std::holds_alternative<Call>(broken));  // decoded only once allowed
  const auto decoded = decode(std::get<Call>(broken).payload);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "the call's arguments are not valid JSON");
}

// The bounds of a body, at and just past each: (body, content type, answer status or 0
// for a call). Bodies of up to 32 MiB are made only by the case that uses them: CTest runs
// each case in a process of its own, and every process builds the whole table.
struct BoundRow {
  const char* name;
  std::string (*body)();
  const char* content_type;
  // 0 stands for a call and is what the Receive case branches on; any other value is the status of
  // an error answer.
  int status;
  std::string_view text;
};
void PrintTo(const BoundRow& row, std::ostream* os) { *os << row.name; }

// The result is depth levels deep plus those of inner: nested(2, "{}") gives [[{}]], which is
// three deep. The objects_count_too row uses this to go one level past the bound with an object.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The JSON rows count their two quotes: kMaxRequestBytes - 2 letters fill the bound exactly and
// one more letter passes it. Nesting is limited for JSON but not for octet-stream bodies. In the
// last row 100 brackets and an escaped quote sit inside a string, so the depth is just 1.
const BoundRow kBoundRows[] = {
    {"bytes_at_the_bound", [] { return std::string(kMaxRequestBytes, '\0'); }, "application/octet-stream", 0, ""},
    {"bytes_one_over", [] { return std::string(kMaxRequestBytes + 1, '\0'); }, "application/octet-stream", 413,
     kTooLarge},
    {"json_at_the_bound", [] { return "\"" + std::string(kMaxRequestBytes - 2, 'x') + "\""; }, "application/json", 0,
     ""},
    {"json_one_over", [] { return "\"" + std::string(kMaxRequestBytes - 1, 'x') + "\""; }, "application/json", 413,
     kTooLarge},
    {"nesting_at_the_bound", [] { return nested(kMaxNesting); }, "application/json", 0, ""},
    {"nesting_one_over", [] { return nested(kMaxNesting + 1); }, "application/json", 400, kTooDeep},
    {"objects_count_too", [] { return nested(kMaxNesting, "{}"); }, "application/json", 400, kTooDeep},
    {"deep_bytes_are_no_json", [] { return nested(kMaxNesting + 1); }, "application/octet-stream", 0, ""},
    {"brackets_in_a_string", [] { return "[\"" + std::string(100, '[') + "\\\"[\"]"; }, "application/json", 0, ""},
};

class Bounds : public testing::TestWithParam<BoundRow> {};
TEST_P(Bounds, Receive) {
  const BoundRow& row = GetParam();
  const Headers headers = complete_headers(row.content_type);
  const std::string body = row.body();
  const auto received = receive_request({"POST", "/x", headers, body}, kKey);
  if (row.status == 0) {
    ASSERT_TRUE(std::holds_alternative<Call>(received));
    // The payload must have the full length of the body, so one at the bound is not cut short.
    EXPECT_EQ(std::get<Call>(received).payload.data.size(), body.size());
  } else {
    ASSERT_TRUE(std::holds_alternative<HttpAnswer>(received));
    const auto& answer = std::get<HttpAnswer>(received);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, row.text);
    EXPECT_EQ(find_header(answer.headers, kOutcomeHeader), "error");
  }
}
INSTANTIATE_TEST_SUITE_P(Rows, Bounds, testing::ValuesIn(kBoundRows),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The same two bodies earn 413 and 400 with the right key. Here they are dropped like any request
// with a wrong key, so the key has to be compared before size and nesting are judged.
TEST(ReceiveRequest, BoundsNeverApplyToAWrongKey) {
  Headers headers = complete_headers();
  // Index 1 is the invoke-key entry in complete_headers.
  headers[1].second = "wrong";
  for (const auto& body : {std::string(kMaxRequestBytes + 1, ' '), nested(kMaxNesting + 1)})
    EXPECT_TRUE(std::holds_alternative<Dropped>(receive_request({"POST", "/x", headers, body}, kKey)));
}

TEST(NestedDeeperThan, CountsBracketsOutsideStrings) {
  EXPECT_FALSE(nested_deeper_than("", 0));
  EXPECT_FALSE(nested_deeper_than("1", 0));
  EXPECT_TRUE(nested_deeper_than("[]", 0));
  // The limit itself is allowed: outer array, object and inner array make 3. Siblings do not add
  // up, since each closing bracket takes its level off again. The next line puts an object in the
  // innermost array and reaches 4.
  EXPECT_FALSE(nested_deeper_than("[[],[],{\"a\":[]}]", 3));
  EXPECT_TRUE(nested_deeper_than("[[],[],{\"a\":[{}]}]", 3));
  EXPECT_FALSE(nested_deeper_than("[\"[[[{{{\"]", 1));
  EXPECT_FALSE(nested_deeper_than("[\"\\\"[[[\"]", 1));    // an escaped quote stays inside
  // The text is ["\\",[[]]]: the backslash pair is one escaped backslash, so the quote after it
  // closes the string and the two arrays that follow bring the depth to 3.
  EXPECT_TRUE(nested_deeper_than("[\"\\\\\",[[]]]", 2));  // an escaped backslash ends it
  // 16 MiB of unclosed brackets: the text need not be valid JSON to be counted, and a scan that
  // called itself once per bracket could run out of stack here.
  EXPECT_TRUE(nested_deeper_than(std::string(16 * 1024 * 1024, '['), kMaxNesting));
  // Unbalanced closers never lower the count below the top.
  EXPECT_TRUE(nested_deeper_than("]]]][[", 1));
}

struct MessageRow {
  const char* name;
  // An owned string, because most of the texts are put together from the run's key at start-up.
  std::string text;
  std::optional<std::string_view> dropped;  // the line, or nothing for a call
};
void PrintTo(const MessageRow& row, std::ostream* os) { *os << row.name; }

// A message as the page's transport writes it, after `head` (the key member and the ids).
std::string message(const std::string& head, const std::string& payload = "{\"a\":[1]}") {
  // The head has to end in a comma, since the cmd member follows directly. The payload is pasted
  // in as raw JSON text, so a case can pass nested arrays or even a lone quote.
  return head + "\"cmd\":\"plugin:app|version\",\"payload\":" + payload +
         ",\"options\":{\"customProtocolIpcBlocked\":true}}";
}
// The usual start of a message: the key member, then callback 1 and error 2, ending in a comma. It
// must stay above kMessageRows, which is built from it.
const std::string kHead = message_prefix(kKey) + "\"callback\":1,\"error\":2,";

// The key counts only as the exact start of the text: later in the object, after a blank or
// without its comma it is a wrong key. Unkeyed text is sorted by its look: an object, even a
// broken one, gets the wrong-key line, anything else the malformed line. Once the key fits, bad
// JSON, a bad cmd or a bad id is malformed. The nesting row shows that the message's own outer
// object does not use up a level of the bound.
const MessageRow kMessageRows[] = {
    {"complete", message(kHead), std::nullopt},
    {"no_key", message("{\"callback\":1,\"error\":2,"), kWrongKeyLine},
    {"wrong_key", message("{\"invokeKey\":\"abc\",\"callback\":1,\"error\":2,"), kWrongKeyLine},
    {"key_not_a_string", message("{\"invokeKey\":1,\"callback\":1,\"error\":2,"), kWrongKeyLine},
    {"key_one_digit_off", message("{\"invokeKey\":\"" + kKey.substr(0, 63) + (kKey[63] == '0' ? "1" : "0") +
                                  "\",\"callback\":1,\"error\":2,"),
     kWrongKeyLine},
    {"key_not_first", "{\"callback\":1,\"error\":2,\"cmd\":\"x\",\"invokeKey\":\"" + kKey + "\"}", kWrongKeyLine},
    {"key_after_blank", " " + message(kHead), kWrongKeyLine},
    {"key_without_comma", "{\"invokeKey\":\"" + kKey + "\"}", kWrongKeyLine},
    {"unkeyed_broken_object", "{\"cmd\":", kWrongKeyLine},
    {"not_json", "x", kMalformedMessageLine},
    {"empty", "", kMalformedMessageLine},
    {"not_an_object", "[\"" + kKey + "\"]", kMalformedMessageLine},
    {"text", "\"" + kKey + "\"", kMalformedMessageLine},
    {"keyed_broken", kHead + "\"cmd\":", kMalformedMessageLine},
    {"no_cmd", kHead + "\"payload\":1}", kMalformedMessageLine},
    {"cmd_not_text", kHead + "\"cmd\":3}", kMalformedMessageLine},
    {"callback_negative", message(message_prefix(kKey) + "\"callback\":-1,\"error\":2,"), kMalformedMessageLine},
    {"callback_fraction", message(message_prefix(kKey) + "\"callback\":1.5,\"error\":2,"), kMalformedMessageLine},
    {"error_too_large", message(message_prefix(kKey) + "\"callback\":1,\"error\":4294967296,"),
     kMalformedMessageLine},
    {"no_payload", kHead + "\"cmd\":\"x\"}", std::nullopt},
    {"ids_in_another_order", message(message_prefix(kKey) + "\"error\":2,\"callback\":1,"), std::nullopt},
    {"nesting_at_the_bound", message(kHead, nested(kMaxNesting)), std::nullopt},
};

class Messages : public testing::TestWithParam<MessageRow> {};
TEST_P(Messages, Receive) {
  const MessageRow& row = GetParam();
  const auto received = receive_message(row.text, kKey);
  if (row.dropped) {
    ASSERT_TRUE(std::holds_alternative<Dropped>(received));
    EXPECT_EQ(std::get<Dropped>(received).line, *row.dropped);
  } else {
    ASSERT_TRUE(std::holds_alternative<Call>(received));
    const auto& call = std::get<Call>(received);
    EXPECT_EQ(call.transport, Transport::kMessage);
    // Fixed numbers will do because the rows that end as calls all carry callback 1 and error 2,
    // in whichever order; a new row of that kind must do the same.
    EXPECT_EQ(call.callback, 1u);
    EXPECT_EQ(call.error, 2u);
  }
}
INSTANTIATE_TEST_SUITE_P(Rows, Messages, testing::ValuesIn(kMessageRows),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReceiveMessage, CarriesKeyAndPayload) {
  const auto received = receive_message(message(kHead), kKey);
  ASSERT_TRUE(std::holds_alternative<Call>(received));
  const auto& call = std::get<Call>(received);
  EXPECT_EQ(call.key, "plugin:app|version");
  // The inner braces make a one-element array, so the expected value is {"a":[1]}, the default
  // payload of message.
  EXPECT_EQ(decode(call.payload).value(), json({{"a", {1}}}));
  EXPECT_EQ(call.page_url, "");  // the adapter sets the committed document's URI
}

TEST(ReceiveMessage, NoKeyNoKeyCheck) {
  EXPECT_EQ(std::get<Dropped>(receive_message(message(message_prefix("") + "\"callback\":1,\"error\":2,"), ""))
                .line,
            kWrongKeyLine);
}

// Over a bound with the key: answered with the error when the ids can be read unparsed,
// dropped when not; without the key: dropped the same as any text without it.
struct OverRow {
  // One message past a bound, or without the key at such a size, and whether the page hears of it.
  const char* name;
  std::string (*text)();  // made by the case that uses it (see BoundRow)
  std::optional<std::string_view> rejected;  // the error text, or nothing: dropped
  std::string_view line;                     // when dropped
};
void PrintTo(const OverRow& row, std::ostream* os) { *os << row.name; }

// The letters alone fill the bound, so whatever message wraps around them goes over it.
std::string long_text() { return std::string(kMaxRequestBytes, 'x'); }
// An answer needs the error id, which here is read from the start of the text without parsing it.
// That works for callback then error as plain numbers after the key. With a quoted id, or the two
// swapped, the message is dropped as malformed, although swapped ids are fine in kMessageRows,
// where the message is parsed. Nesting in options counts as much as in the payload.
const OverRow kOverRows[] = {
    {"too_large", [] { return message(kHead, "\"" + long_text() + "\""); }, kTooLarge, ""},
    {"too_deep", [] { return message(kHead, nested(kMaxNesting + 1)); }, kTooDeep, ""},
    {"too_deep_in_options", [] { return kHead + "\"cmd\":\"x\",\"options\":" + nested(kMaxNesting + 1) + "}"; },
     kTooDeep, ""},
    {"too_large_without_ids",
     [] { return message(message_prefix(kKey) + "\"callback\":\"1\",\"error\":2,", "\"" + long_text() + "\""); },
     std::nullopt, kMalformedMessageLine},
    {"too_deep_ids_in_another_order", [] { return message(message_prefix(kKey) + "\"error\":2,\"callback\":1,",
                                              nested(kMaxNesting + 1)); },
     std::nullopt, kMalformedMessageLine},
    {"unkeyed_too_large", [] { return message("{\"callback\":1,\"error\":2,", "\"" + long_text() + "\""); },
     std::nullopt, kWrongKeyLine},
    {"unkeyed_deep_array", [] { return std::string(kMaxRequestBytes, '['); }, std::nullopt, kMalformedMessageLine},
    {"unkeyed_deep_object",
     [] { return std::string(kMaxRequestBytes / 5, '{') + std::string(kMaxRequestBytes, '['); }, std::nullopt,
     kWrongKeyLine},
};

class OverTheBounds : public testing::TestWithParam<OverRow> {};
TEST_P(OverTheBounds, Receive) {
  const OverRow& row = GetParam();
  const auto received = receive_message(row.text(), kKey);
  if (row.rejected) {
    ASSERT_TRUE(std::holds_alternative<Rejected>(received));
    const auto& rejected = std::get<Rejected>(received);
    EXPECT_EQ(rejected.message, *row.rejected);
    // The script must run callback 2, the error id, and not 1. The text is put between quotes as
    // it is, which holds as long as the bound messages contain nothing that needs escaping.
    EXPECT_EQ(callback_script(rejected),
              "window.__corvellanBridge.runCallback(2, \"" + std::string(*row.rejected) + "\");");
  } else {
    ASSERT_TRUE(std::holds_alternative<Dropped>(received));
    EXPECT_EQ(std::get<Dropped>(received).line, row.line);
  }
}
INSTANTIATE_TEST_SUITE_P(Rows, OverTheBounds, testing::ValuesIn(kOverRows),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReceiveMessage, AtTheSizeBoundIsACall) {
  // A whole message whose payload is one opening quote, so its size counts everything but the
  // letters and the closing quote. If it were 200 bytes and the bound 1000, 799 letters and the
  // closing quote would make exactly 1000.
  const std::string head = message(kHead, "\"");
  const std::string text = message(kHead, "\"" + std::string(kMaxRequestBytes - head.size() - 1, 'x') + "\"");
  ASSERT_EQ(text.size(), kMaxRequestBytes);
  EXPECT_TRUE(std::holds_alternative<Call>(receive_message(text, kKey)));
  // One letter more than above, so the text is a single byte over. The ids are in their usual
  // place, hence Rejected and not Dropped.
  const std::string over = message(kHead, "\"" + std::string(kMaxRequestBytes - head.size(), 'x') + "\"");
  EXPECT_TRUE(std::holds_alternative<Rejected>(receive_message(over, kKey)));
}

TEST(HttpAnswerOf, ValueErrorAndBytes) {
  const auto ok = http_answer(json("0.4.0"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  // A value is sent as JSON text, so a string keeps its quotes; the error text further down is
  // sent bare as text/plain.
  EXPECT_EQ(ok.body, "\"0.4.0\"");
  EXPECT_EQ(find_header(ok.headers, kOutcomeHeader), "ok");
  expect_cors(ok);

  const auto refused = http_answer(unexpected("Command version not found"));
  EXPECT_EQ(refused.content_type, "text/plain");
  EXPECT_EQ(refused.body, "Command version not found");
  EXPECT_EQ(find_header(refused.headers, kOutcomeHeader), "error");
  expect_cors(refused);

  const auto bytes = http_answer(json::binary({1, 2, 255}));
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  // Binary values are sent as their raw bytes, not as JSON. Comparing with a plain literal works
  // because none of the bytes is NUL.
  EXPECT_EQ(bytes.body, "\x01\x02\xFF");
  EXPECT_EQ(find_header(bytes.headers, kOutcomeHeader), "ok");

  // The JSON library throws by default when it writes out a string that is not UTF-8. The answer
  // must carry U+FFFD, bytes EF BF BD, in place of the bad byte instead.
  const auto bad_utf8 = http_answer(json(std::string("a\xFF")));
  EXPECT_EQ(bad_utf8.body, "\"a\xEF\xBF\xBD\"");
}

TEST(CallbackScript, SettlesTheRightCallback) {
  Call call;
  call.callback = 11;
  // The largest id, which would come out as -1 if it were written as a signed 32-bit number.
  call.error = 4294967295u;
  EXPECT_EQ(callback_script(call, json("0.4.0")), "window.__corvellanBridge.runCallback(11, \"0.4.0\");");
  // The same call settles through its other id: a value goes to callback 11, an error to
  // 4294967295.
  EXPECT_EQ(callback_script(call, unexpected("Command plugin:app|version not allowed by ACL")),
            "window.__corvellanBridge.runCallback(4294967295, \"Command plugin:app|version not allowed by ACL\");");
  // A script has no raw bytes to carry, so binary becomes an array of numbers here, unlike in
  // http_answer.
  EXPECT_EQ(callback_script(call, json::binary({1, 2})), "window.__corvellanBridge.runCallback(11, [1,2]);");
  // Only ASCII reaches the script: line separators and bad bytes cannot end it early.
  EXPECT_EQ(callback_script(call, unexpected("Command \xE2\x80\xA8</script>\xFF not found")),
            "window.__corvellanBridge.runCallback(4294967295, \"Command \\u2028</script>\\ufffd not found\");");
}

}  // namespace
}  // namespace corvellan::bridge
