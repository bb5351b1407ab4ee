// SPDX-License-Identifier: MIT
#include "bridge/request.h"

#include <sodium.h>

#include <array>
#include <charconv>
#include <stdexcept>

#include "bridge/names.h"
#include "common/ascii.h"
#include "url/url.h"

namespace corvellan::bridge {
namespace {

using nlohmann::json;

// The key is matched as raw text, so a message must open with exactly these characters: a space
// after the brace or another member in front makes it fail.
constexpr std::string_view kKeyMember = "{\"invokeKey\":\"";

// A callback id: decimal digits of an unsigned 32-bit number.
std::optional<std::uint32_t> parse_id(std::string_view text) {
  // The whole text must be digits: "12a" stops early, "-1" and "+1" do not start with one, and
  // 4294967296 is out of range. Leading zeros pass, so "007" is 7.
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> json_id(const json& call, const char* name) {
  auto it = call.find(name);
  // The JSON parser keeps non-negative integers as unsigned, so this turns away negative numbers,
  // fractions and strings such as "7" in one test.
  if (it == call.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// ASCII-only JSON with bad UTF-8 replaced: never throws, and safe inside a script.
std::string to_json_text(const json& value, bool ascii) {
  return value.dump(-1, ' ', ascii, json::error_handler_t::replace);
}

// Binary values travel as JSON arrays of byte values where JSON is the only carrier.
json without_binary(const json& value) {
  if (!value.is_binary()) return value;
  const auto& bytes = value.get_binary();
  return json(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The wildcard origin lets pages of any origin read the answer, and the expose list makes the
// outcome header visible to their scripts.
Headers cors_headers() {
  return {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", std::string(kOutcomeHeader)}};
}

HttpAnswer text_answer(int status, bool ok, std::string text) {
  HttpAnswer answer{status, "text/plain", std::move(text), cors_headers()};
  answer.headers.emplace_back(kOutcomeHeader, ok ? "ok" : "error");
  return answer;
}

HttpAnswer missing(std::string_view header) { return text_answer(400, false, "missing " + std::string(header) + " header"); }

// `"<name>":<id>` followed by `tail`, at the front of `text`; the text after it.
std::optional<std::uint32_t> take_id(std::string_view& text, std::string_view name, char tail) {
  // On success the view has moved past the tail, ready for the next member:
  // `"callback":7,"error":8,` gives 7 and leaves `"error":8,`. After a failure the view may be
  // partly consumed, so the caller has to give up on it.
  const std::string member = "\"" + std::string(name) + "\":";
  if (!text.starts_with(member)) return std::nullopt;
  text.remove_prefix(member.size());
  const auto end = text.find(tail);
  if (end == std::string_view::npos) return std::nullopt;
  const auto id = parse_id(text.substr(0, end));
  text.remove_prefix(end + 1);
  return id;
}

// The two ids of a message whose prefix was checked, read from the fixed layout
// `"callback":<id>,"error":<id>,` that follows the prefix; no parse of the rest.
std::optional<Rejected> reject(std::string_view rest, std::string_view message) {
  // The layout is strict, callback first, then error, each followed by a comma and without spaces.
  // Anything else yields nothing, and the message is then dropped because no callback can be told
  // about it.
  const auto callback = take_id(rest, "callback", ',');
  if (!callback) return std::nullopt;
  const auto error = take_id(rest, "error", ',');
  if (!error) return std::nullopt;
  return Rejected{*callback, *error, message};
}

// Whether a text without the key opens a JSON object, as a call would.
bool opens_object(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

}  // namespace

std::string make_invoke_key() {
  // sodium_init() returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::array<unsigned char, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  // 32 bytes become 64 hex digits, plus one place for the terminating null that is left out of the
  // result. Hex digits need no escaping, so the key can stand unchanged in a header and in the
  // JSON prefix.
  std::array<char, 2 * 32 + 1> hex;
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(hex.data(), 2 * 32);
}

bool key_matches(std::string_view presented, std::string_view expected) {
  // The length is no secret: every key of a run has the same one.
  if (presented.size() != expected.size() || expected.empty()) return false;
  // sodium_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a guess was right. It reads the same number of bytes from both sides, which
  // is why the sizes are compared first.
  return sodium_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// For key "ab" the prefix is `{"invokeKey":"ab",`. The closing quote and comma belong to it, so a
// longer value that merely begins with the key does not match.
std::string message_prefix(std::string_view invoke_key) {
  return std::string(kKeyMember) + std::string(invoke_key) + "\",";
}

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  // Inside a valid prefix of JSON text the brackets outside strings are the parser's, so
  // the depth seen here is the depth a parser reaches before it stops.
  std::size_t depth = 0;
  // Brackets inside strings must not count, and an escaped quote must not end the string.
  // `[{"a":"]"}]` reaches depth 2: it passes with limit 2 and fails with limit 1 at the brace.
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored, as the unsigned counter would otherwise
      // wrap to a huge value.
      --depth;
    }
  }
  return false;
}

// The first header of that name wins. The returned view points into `headers`, which must outlive
// it.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (equals_ignoring_ascii_case(key, name)) return value;
  return std::nullopt;
}

Result<json> decode(const Payload& payload) {
  switch (payload.kind) {
    case Payload::Kind::kJson:
      return payload.value;
    case Payload::Kind::kBytes:
      return json::binary(std::vector<std::uint8_t>(payload.data.begin(), payload.data.end()));
    case Payload::Kind::kJsonText:
      break;
  }
  // An empty body means no arguments and becomes null, whereas the parser would reject empty text.
  if (payload.data.empty()) return json();
  json value = json::parse(payload.data, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return unexpected("the call's arguments are not valid JSON");
  return value;
}

std::variant<Dropped, HttpAnswer, Call> receive_request(const SchemeRequest& request, std::string_view invoke_key) {
  // A CORS preflight carries no header values, only their names.
  if (request.method == "OPTIONS") {
    // Preflights are answered before the key check, since they cannot carry the key and the
    // browser would otherwise not send the real request.
    HttpAnswer answer{204, "text/plain", "", cors_headers()};
    answer.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    answer.headers.emplace_back("Access-Control-Allow-Headers", "*");
    answer.headers.emplace_back("Access-Control-Max-Age", "600");
    return answer;
  }
  const auto key = find_header(request.headers, kInvokeKeyHeader);
  if (!key) return missing(kInvokeKeyHeader);
  // A missing key gets an answer, but a wrong one is dropped without reaching the checks below, so
  // its sender learns nothing about them.
  if (!key_matches(*key, invoke_key)) return Dropped{kWrongKeyLine};

  if (request.method != "POST") return text_answer(405, false, "the bridge takes POST requests only");
  const auto origin = find_header(request.headers, "Origin");
  if (!origin) return missing("Origin");
  const auto callback = find_header(request.headers, kCallbackHeader);
  if (!callback) return missing(kCallbackHeader);
  const auto error = find_header(request.headers, kErrorHeader);
  if (!error) return missing(kErrorHeader);
  const auto callback_id = parse_id(*callback);
  if (!callback_id) return text_answer(400, false, "invalid " + std::string(kCallbackHeader) + " header");
  const auto error_id = parse_id(*error);
  if (!error_id) return text_answer(400, false, "invalid " + std::string(kErrorHeader) + " header");
  if (request.body.size() > kMaxRequestBytes) return text_answer(413, false, std::string(kTooLarge));

  Call call;
  call.transport = Transport::kScheme;
  std::string_view path = request.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  // The key is decoded after one leading slash is removed: "/plugin%3Aapp%7Cversion" becomes
  // "plugin:app|version", the form the access table uses.
  call.key = url::percent_decode(path);
  call.callback = *callback_id;
  call.error = *error_id;
  call.page_url = std::string(*origin);
  const auto type = find_header(request.headers, "Content-Type").value_or("");
  // Parameters after a semicolon are cut off before comparing. Without the header the type is
  // empty and the body is taken as JSON text.
  const bool bytes = type.substr(0, type.find(';')) == "application/octet-stream";
  // Raw bytes are not parsed, so their brackets mean nothing. JSON text is only measured here, and
  // decode() parses it later.
  if (!bytes && nested_deeper_than(request.body, kMaxNesting)) return text_answer(400, false, std::string(kTooDeep));
  call.payload.kind = bytes ? Payload::Kind::kBytes : Payload::Kind::kJsonText;
  call.payload.data = std::string(request.body);
  return call;
}

std::variant<Dropped, Rejected, Call> receive_message(std::string_view text, std::string_view invoke_key) {
  // The key first, before any parse: the prefix holds it at a fixed place. Its length is
  // no secret, and an empty key never matches.
  const std::string prefix = message_prefix(invoke_key);
  if (invoke_key.empty() || text.size() < prefix.size() || !key_matches(text.substr(0, prefix.size()), prefix))
    return Dropped{opens_object(text) ? kWrongKeyLine : kMalformedMessageLine};

  const std::string_view rest = text.substr(prefix.size());
  // Once the key has matched, an oversized or too deep message can still reject the page's
  // promise, because the ids are read from the front without parsing the rest.
  const auto refuse = [&](std::string_view why) -> std::variant<Dropped, Rejected, Call> {
    if (auto rejected = reject(rest, why)) return *rejected;
    return Dropped{kMalformedMessageLine};
  };
  if (text.size() > kMaxRequestBytes) return refuse(kTooLarge);
  // The message object itself takes one level, so the limit is one higher and the payload gets the
  // same depth as a request body.
  if (nested_deeper_than(text, kMaxNesting + 1)) return refuse(kTooDeep);
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) return Dropped{kMalformedMessageLine};

  const auto cmd = message.find("cmd");
  const auto callback = json_id(message, "callback");
  const auto error = json_id(message, "error");
  if (cmd == message.end() || !cmd->is_string() || !callback || !error) return Dropped{kMalformedMessageLine};
  Call call;
  call.transport = Transport::kMessage;
  call.key = cmd->get<std::string>();
  call.callback = *callback;
  call.error = *error;
  call.payload.kind = Payload::Kind::kJson;
  // A call without a payload is valid and keeps the payload's initial value. The parsed message is
  // not needed afterwards, so the value is moved, not copied.
  if (auto payload = message.find("payload"); payload != message.end()) call.payload.value = std::move(*payload);
  return call;
}

HttpAnswer http_answer(const Result<json>& outcome) {
  // A failed command still answers with status 200. The outcome header "error" tells the page to
  // reject, while the 4xx codes stand for requests that never became a call.
  if (!outcome) return text_answer(200, false, outcome.error());
  if (outcome->is_binary()) {
    const auto& bytes = outcome->get_binary();
    HttpAnswer answer = text_answer(200, true, std::string(bytes.begin(), bytes.end()));
    answer.content_type = "application/octet-stream";
    return answer;
  }
  HttpAnswer answer = text_answer(200, true, to_json_text(*outcome, false));
  answer.content_type = "application/json";
  return answer;
}

std::string callback_script(const Rejected& rejected) {
  // Only the ids matter to the overload below. The outcome is an error, so it picks the error id.
  Call ids;
  ids.callback = rejected.callback;
  ids.error = rejected.error;
  return callback_script(ids, unexpected(std::string(rejected.message)));
}

std::string callback_script(const Call& call, const Result<json>& outcome) {
  // Only one of the two callbacks runs. With callback 7 and error 8, the answer "v" gives
  // `window.__corvellanBridge.runCallback(7, "v");`, and a failure calls 8 with the error text.
  const std::uint32_t id = outcome ? call.callback : call.error;
  const json data = outcome ? without_binary(*outcome) : json(outcome.error());
  return "window." + std::string(kBridgeGlobal) + ".runCallback(" + std::to_string(id) + ", " +
         to_json_text(data, true) + ");";
}

}  // namespace corvellan::bridge
