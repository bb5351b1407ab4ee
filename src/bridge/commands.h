// SPDX-License-Identifier: MIT
#pragma once
// The commands behind the access rule, as far as they are plain values: the `app`
// commands' answers and the arguments of `dialog|message` and `process|exit`. The
// adapters (src/shell, src/app) run them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/bundle_type.h"

namespace corvellan::bridge {

// The `app` commands this shell answers: version, name, identifier, bundle_type. The
// other commands of the grant are in no component's command list, so they are refused
// with "Command {key} not found".
std::span<const std::string_view> app_commands();
// The answer of one of them: the configuration's version text, product name and
// identifier, and the name of `bundle_type` (what the executable's marker says).
Result<nlohmann::json> run_app_command(std::string_view command, config::BundleType bundle_type);

// The channel-data command's answer: the shell sends no data through channels.
inline constexpr std::string_view kNoChannelData = "no channel data is waiting";

// `dialog|message` arguments: {message, title?, kind?: "info"|"warning"|"error",
// buttons?: "Ok"|"OkCancel"|"YesNo"|"YesNoCancel"}.
enum class MessageKind { kInfo, kWarning, kError };
struct MessageRequest {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::kInfo;
  std::vector<std::string> buttons;  // labels in the order shown: {"Ok"}, {"Ok", "Cancel"}, ...
  std::string dismissed_answer;      // the answer when the dialog is closed without a button
};
Result<MessageRequest> read_message_request(const nlohmann::json& payload);

// `process|exit` arguments: {code?: integer}, 0 when absent.
Result<int> read_exit_code(const nlohmann::json& payload);

}  // namespace corvellan::bridge
