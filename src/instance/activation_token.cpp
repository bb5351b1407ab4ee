// SPDX-License-Identifier: MIT
#include "instance/activation_token.h"

#include <algorithm>

namespace corvellan::instance {

// Sorts a token by emptiness, then length, then content, and words the log line for one that is
// refused. Length comes before content, so a 300-byte token that holds a space gives kTooLong.
// ignored_token_line relies on the caller to pass the result for the same token, since it does not
// check again.
TokenCheck check_activation_token(std::string_view token) {
  if (token.empty()) return TokenCheck::kNone;
  if (token.size() > kMaxActivationTokenLength) return TokenCheck::kTooLong;
  // No desktop makes a token with a space, and the X11 startup-notification message
  // separates its fields with spaces.
  const bool printable = std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
  return printable ? TokenCheck::kUsable : TokenCheck::kNotPrintable;
}

std::string ignored_token_line(std::string_view where, std::string_view token, TokenCheck check) {
  std::string line = "ignored the activation token ";
  line += where;
  line += ": ";
  const std::string length = std::to_string(token.size());
  switch (check) {
    case TokenCheck::kTooLong:
      line += "it is " + length + " bytes long, more than " + std::to_string(kMaxActivationTokenLength);
      break;
    case TokenCheck::kNotPrintable:
      line += "its " + length + " bytes are not all printable ASCII characters other than space";
      break;
    // Both values share a text so that the switch covers the whole enum.
    case TokenCheck::kNone:
    case TokenCheck::kUsable:
      line += "it is usable";
      break;
  }
  return line;
}

}  // namespace corvellan::instance
