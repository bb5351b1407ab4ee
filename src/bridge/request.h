// SPDX-License-Identifier: MIT
#pragma once
// The shell side of one bridge request: the checks a request on the request scheme or a
// message from `window.ipc` must pass before the access rule sees it, and the answer in
// the form each transport carries back. Pure; the WebKit adapter only moves bytes.
//
// Nothing is ever answered for a wrong invoke key: such a request is dropped with one
// line that names neither key, and nothing of it is parsed or read past what the key
// check needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvellan::bridge {

// Upper bound of a request body or a message; larger ones are refused unread.
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;
// Upper bound of the nesting of a call's JSON arguments (arrays and objects inside one
// another); a message, being one object around them, may nest one level more.
inline constexpr std::size_t kMaxNesting = 64;
inline constexpr std::string_view kTooLarge = "request body too large";
inline constexpr std::string_view kTooDeep = "request body nested too deeply";

// A new invoke key: 32 bytes from the system's CSPRNG as 64 lower-case hex digits.
std::string make_invoke_key();
// Whether `presented` is the run's key, in time independent of where they differ.
bool key_matches(std::string_view presented, std::string_view expected);

using Headers = std::vector<std::pair<std::string, std::string>>;
// The first value of the header `name`, compared without ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Whether JSON text nests arrays and objects more than `limit` deep. One pass, no
// allocation; for text that is not JSON it answers for the part a parser would read.
bool nested_deeper_than(std::string_view text, std::size_t limit);

// A call's arguments as they arrived; decoded only once the call may run.
struct Payload {
  enum class Kind { kJsonText, kBytes, kJson };
  Kind kind = Kind::kJson;
  std::string data;      // kJsonText, kBytes
  nlohmann::json value;  // kJson
};
// JSON text to its value (an empty text is null), bytes to a binary value.
Result<nlohmann::json> decode(const Payload& payload);

enum class Transport { kScheme, kMessage };

// A call that passed the transport's checks.
struct Call {
  Transport transport = Transport::kScheme;
  std::string key;
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
  std::string page_url;  // the Origin header; a message's is set by the adapter
  Payload payload;
};

// Dropped without an answer; `line` is written on standard error.
struct Dropped {
  std::string_view line;
};
inline constexpr std::string_view kWrongKeyLine = "dropped a bridge call with a wrong invoke key";
inline constexpr std::string_view kMalformedMessageLine = "dropped a bridge message that is not a call";

// An answer on the request scheme. `headers` are the outcome and CORS headers besides
// Content-Type, so that the page can read the answer.
struct HttpAnswer {
  int status = 200;
  std::string content_type;  // "application/json", "text/plain", "application/octet-stream"
  std::string body;
  Headers headers;
};

// A request on the request scheme as the engine hands it over.
struct SchemeRequest {
  std::string_view method;
  std::string_view path;  // the URI's path as sent: "/" and the encoded command key
  const Headers& headers;
  std::string_view body;
};

// A CORS preflight is answered at once. A request without the invoke-key header, the
// Origin header, the callback-id or the error-id header is answered with a plain-text
// error naming the header; one with a wrong key is dropped; so are only those. With the
// run's key, a body over kMaxRequestBytes is refused (413, kTooLarge), and so is JSON
// nested deeper than kMaxNesting (400, kTooDeep).
std::variant<Dropped, HttpAnswer, Call> receive_request(const SchemeRequest& request, std::string_view invoke_key);

// A call with the run's key that the message path refuses before the access rule, since
// it is over a bound; `message` settles its error callback.
struct Rejected {
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
  std::string_view message;  // kTooLarge or kTooDeep
};

// What the page's transport writes first in a message: the members, in this order, that
// the shell reads without parsing the text.
std::string message_prefix(std::string_view invoke_key);

// A message from `window.ipc.postMessage`: the JSON text of the whole call, which starts
// with message_prefix() and goes on with `"callback":<id>,"error":<id>,` and the other
// members. The prefix is compared (in time independent of the key) before anything else:
// a text without it is dropped unparsed, as a call with a wrong key when it opens an
// object, else as not a call, since a message path answer would reach the top page
// whichever frame sent it. With the key, a text over kMaxRequestBytes or nested deeper
// than kMaxNesting + 1 is rejected when its ids can be read from the fixed layout, and
// dropped as not a call when not.
std::variant<Dropped, Rejected, Call> receive_message(std::string_view text, std::string_view invoke_key);

// A call's outcome on the request scheme: a value as JSON (bytes for a binary value),
// an error as plain text; the outcome header says which.
HttpAnswer http_answer(const Result<nlohmann::json>& outcome);
// A call's outcome on the message path: the script, run in the top page, that settles
// the call's callback (value) or error callback (error text).
std::string callback_script(const Call& call, const Result<nlohmann::json>& outcome);
std::string callback_script(const Rejected& rejected);

}  // namespace corvellan::bridge
