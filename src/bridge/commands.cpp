// SPDX-License-Identifier: MIT
#include "bridge/commands.h"

#include <climits>

#include "config/config.h"
#include "config/bundle_type.h"

namespace corvellan::bridge {
namespace {

using nlohmann::json;

// Each name here needs its branch in run_app_command(), since the two are kept in step by hand. A
// name listed without a branch would end in that function's "not found" error.
constexpr std::string_view kAppCommands[] = {"version", "name", "identifier", "bundle_type"};

// The member `name` of an object payload when it is a string; nothing when absent or
// null; an error for any other value.
Result<std::optional<std::string>> optional_text(const json& payload, const char* name) {
  // A payload that is not an object counts as having no members. read_message_request() turns such
  // payloads away before it gets here.
  if (!payload.is_object()) return std::optional<std::string>();
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(std::string("`") + name + "` must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::span<const std::string_view> app_commands() { return kAppCommands; }

// Three answers come from the configuration, while the bundle type is passed in by the caller.
// Names are compared exactly, and anything else falls through to the error, which spells out the
// full key.
Result<json> run_app_command(std::string_view command, config::BundleType bundle_type) {
  const auto& config = config::app_config();
  if (command == "version") return json(std::string(config.version));
  if (command == "name") return json(std::string(config.product_name));
  if (command == "identifier") return json(std::string(config.identifier));
  if (command == "bundle_type") return json(std::string(config::bundle_type_name(bundle_type)));
  return unexpected("Command plugin:app|" + std::string(command) + " not found");
}

Result<MessageRequest> read_message_request(const json& payload) {
  if (!payload.is_object()) return unexpected("the arguments of plugin:dialog|message must be an object");
  MessageRequest request;
  auto message = optional_text(payload, "message");
  if (!message) return unexpected(message.error());
  // The first test catches a value of the wrong type, this one a missing or null member. An empty
  // string is neither and is accepted as the message.
  if (!*message) return unexpected("`message` is missing");
  request.message = std::move(**message);
  auto title = optional_text(payload, "title");
  if (!title) return unexpected(title.error());
  request.title = std::move(*title);

  auto kind = optional_text(payload, "kind");
  if (!kind) return unexpected(kind.error());
  // Absent and null both give the default, but unknown text is an error instead of falling back to
  // it. The comparison is case-sensitive: "Warning" is refused.
  const std::string kind_text = kind->value_or("info");
  if (kind_text == "info") {
    request.kind = MessageKind::kInfo;
  } else if (kind_text == "warning") {
    request.kind = MessageKind::kWarning;
  } else if (kind_text == "error") {
    request.kind = MessageKind::kError;
  } else {
    return unexpected("unknown dialog kind " + kind_text);
  }

  auto buttons = optional_text(payload, "buttons");
  if (!buttons) return unexpected(buttons.error());
  // Every branch sets the labels and the dismissed answer together, and that answer is one of the
  // labels shown. For a choice of several buttons it is the last label: closing "YesNo" answers
  // "No".
  const std::string buttons_text = buttons->value_or("Ok");
  if (buttons_text == "Ok") {
    request.buttons = {"Ok"};
    request.dismissed_answer = "Ok";
  } else if (buttons_text == "OkCancel") {
    request.buttons = {"Ok", "Cancel"};
    request.dismissed_answer = "Cancel";
  } else if (buttons_text == "YesNo") {
    request.buttons = {"Yes", "No"};
    request.dismissed_answer = "No";
  } else if (buttons_text == "YesNoCancel") {
    request.buttons = {"Yes", "No", "Cancel"};
    request.dismissed_answer = "Cancel";
  } else {
    return unexpected("unknown dialog buttons " + buttons_text);
  }
  return request;
}

// A payload that is no object, a missing code and a null code all mean 0.
Result<int> read_exit_code(const json& payload) {
  if (!payload.is_object() || !payload.contains("code") || payload["code"].is_null()) return 0;
  const json& code = payload["code"];
  // A number written with a fraction, such as 1.0, is held as floating point and refused here.
  if (!code.is_number_integer()) return unexpected("`code` must be an integer");
  // The stored signedness picks the type to read. 18446744073709551615 read as a signed number
  // would turn into -1 and pass, but compared as unsigned it is refused. Negative numbers take the
  // signed branch, where both bounds count.
  const bool in_range = code.is_number_unsigned() ? code.get<std::uint64_t>() <= INT_MAX
                                                  : code.get<std::int64_t>() >= INT_MIN && code.get<std::int64_t>() <= INT_MAX;
  if (!in_range) return unexpected("`code` is out of range");
  return static_cast<int>(code.get<std::int64_t>());
}

}  // namespace corvellan::bridge
