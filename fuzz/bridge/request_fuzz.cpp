// SPDX-License-Identifier: MIT
// Any request on the bridge's scheme (method, path, headers, body) and any message text,
// through the shell side of a bridge request and the access rule. Checks that nothing
// crashes, that nothing is ever answered or run without the run's invoke key, that a
// message is never parsed before its key was found at the front (a message without it
// never yields a call, whatever else it holds), that no call carries JSON nested past the
// bound, and that the scheme and the message path reach the same decision for the same
// call.
//
// Input: <mode byte> <method> ' ' <path> '\n' (<name> ':' <value> '\n')* '\n' <body>.
// Every "$KEY$" in the input becomes the run's key, so the checked paths are reached;
// mode bit 0 adds the key header, bit 1 the Origin header of the local page, bit 2 also
// reads the body as a message, bit 3 as the payload of a message with the key, ids and
// command in front and as many '[' before it as the upper four bits say, times 9.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/access.h"
#include "bridge/names.h"
#include "bridge/request.h"

namespace bridge = corvellan::bridge;

namespace {

const std::string kKey = bridge::make_invoke_key();

std::string with_key(std::string text) {
  for (auto at = text.find("$KEY$"); at != std::string::npos; at = text.find("$KEY$", at + kKey.size()))
    text.replace(at, 5, kKey);
  return text;
}

void check(bool condition) {
  if (!condition) std::abort();
}

bridge::Route route(const bridge::Call& call) {
  static const bridge::CommandRegistry registry{
      [](std::string_view component) { return component == "app" || component == "dialog"; },
      [](std::string_view key) { return key == "plugin:app|version"; }};
  return bridge::route_call(bridge::command_access_table(), call.key, {"main", "main", call.page_url}, registry);
}

// The outcome's two forms never fail and settle exactly the callback they should.
void check_answers(const bridge::Call& call, const bridge::Route& decided) {
  corvellan::Result<nlohmann::json> outcome =
      std::holds_alternative<bridge::Refused>(decided)
          ? corvellan::Result<nlohmann::json>(corvellan::unexpected(std::get<bridge::Refused>(decided).message))
          : bridge::decode(call.payload);
  const auto answer = bridge::http_answer(outcome);
  check(bridge::find_header(answer.headers, bridge::kOutcomeHeader) == (outcome ? "ok" : "error"));
  const std::string script = bridge::callback_script(call, outcome);
  const std::string prefix = "window.__corvellanBridge.runCallback(" +
                             std::to_string(outcome ? call.callback : call.error) + ", ";
  check(script.starts_with(prefix) && script.ends_with(");"));
  for (unsigned char c : script) check(c >= 0x20 && c < 0x7F);
}

// The front of a message as the page's transport writes it: key, ids, command.
std::string message_head(std::uint32_t callback, std::uint32_t error, const std::string& key_json) {
  return bridge::message_prefix(kKey) + "\"callback\":" + std::to_string(callback) + ",\"error\":" +
         std::to_string(error) + ",\"cmd\":" + key_json + ",\"payload\":";
}

// A message through the message path: what it may come to, by what it holds.
void check_message(std::string_view text) {
  const auto received = bridge::receive_message(text, kKey);
  const bool keyed = text.starts_with(bridge::message_prefix(kKey));
  if (const auto* dropped = std::get_if<bridge::Dropped>(&received)) {
    check(dropped->line == bridge::kWrongKeyLine || dropped->line == bridge::kMalformedMessageLine);
    check(keyed || dropped->line == bridge::kWrongKeyLine || !text.starts_with('{'));
  } else if (const auto* rejected = std::get_if<bridge::Rejected>(&received)) {
    check(keyed);
    check(rejected->message == (text.size() > bridge::kMaxRequestBytes ? bridge::kTooLarge : bridge::kTooDeep));
    check(text.size() > bridge::kMaxRequestBytes || bridge::nested_deeper_than(text, bridge::kMaxNesting + 1));
    check(bridge::callback_script(*rejected).starts_with("window.__corvellanBridge.runCallback(" +
                                                         std::to_string(rejected->error) + ", "));
  } else {
    const auto& call = std::get<bridge::Call>(received);
    check(keyed && text.size() <= bridge::kMaxRequestBytes);
    check(!bridge::nested_deeper_than(text, bridge::kMaxNesting + 1));
    check_answers(call, route(call));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string input = with_key(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  const auto head_end = input.find("\n\n");
  const std::string_view head = std::string_view(input).substr(0, head_end);
  const std::string_view body =
      head_end == std::string::npos ? std::string_view() : std::string_view(input).substr(head_end + 2);

  const auto first_line = head.substr(0, head.find('\n'));
  const auto space = first_line.find(' ');
  const std::string_view method = first_line.substr(0, space);
  const std::string_view path = space == std::string_view::npos ? std::string_view() : first_line.substr(space + 1);
  bridge::Headers headers;
  for (std::size_t at = first_line.size() + 1; at < head.size();) {
    const auto end = std::min(head.find('\n', at), head.size());
    const auto line = head.substr(at, end - at);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    at = end + 1;
  }
  if (mode & 1) headers.emplace_back(bridge::kInvokeKeyHeader, kKey);
  if (mode & 2) headers.emplace_back("Origin", "corvellan-local://localhost");

  const auto key_header = bridge::find_header(headers, bridge::kInvokeKeyHeader);
  const bool right_key = key_header && *key_header == kKey;
  const auto received = bridge::receive_request({method, path, headers, body}, kKey);
  if (const auto* dropped = std::get_if<bridge::Dropped>(&received)) {
    // Dropped only for a key that is there and wrong.
    check(dropped->line == bridge::kWrongKeyLine && key_header && !right_key);
  } else if (const auto* answer = std::get_if<bridge::HttpAnswer>(&received)) {
    // Answered without a call only for a preflight, or with the key missing or right.
    check(method == "OPTIONS" || !key_header || right_key);
    check(bridge::find_header(answer->headers, "Access-Control-Allow-Origin") == "*");
  } else {
    const auto& call = std::get<bridge::Call>(received);
    check(method == "POST" && right_key && body.size() <= bridge::kMaxRequestBytes);
    check(call.payload.kind == bridge::Payload::Kind::kBytes || !bridge::nested_deeper_than(body, bridge::kMaxNesting));
    check(call.page_url == bridge::find_header(headers, "Origin"));
    const bridge::Route by_scheme = route(call);
    check_answers(call, by_scheme);

    // The same call on the message path: the same call, the same decision.
    const std::string key_json =
        nlohmann::json(call.key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto again = bridge::receive_message(
        message_head(call.callback, call.error, key_json) + "null,\"options\":{\"customProtocolIpcBlocked\":true}}",
        kKey);
    if (auto* same = std::get_if<bridge::Call>(&again)) {
      same->page_url = call.page_url;
      check(same->callback == call.callback && same->error == call.error);
      const bridge::Route by_message = route(*same);
      // Keys that are not valid UTF-8 do not survive JSON text unchanged.
      if (same->key == call.key) check(by_message.index() == by_scheme.index());
    } else {
      check(false);
    }
  }

  if (mode & 4) check_message(body);
  if (mode & 8) {
    const std::size_t depth = static_cast<std::size_t>(mode >> 4) * 9;
    check_message(message_head(1, 2, "\"plugin:app|version\"") + std::string(depth, '[') + std::string(body) + "}");
  }
  return 0;
}
