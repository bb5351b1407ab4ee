// SPDX-License-Identifier: MIT
#pragma once
// Which activation tokens the shell takes: the value of XDG_ACTIVATION_TOKEN or
// DESKTOP_STARTUP_ID, or of "activation-token" in a forwarded launch's platform data.
// The token goes to the display server as it is (xdg_activation_v1.activate on Wayland,
// _NET_STARTUP_ID and the startup-notification message on X11), so one that no desktop
// makes could end the connection, and with it the shell. Pure: no I/O.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvellan::instance {

// The longest token taken. Desktops make tokens of a few dozen bytes (a UUID, or an X11
// startup id with a host name and a time); every protocol that carries one takes this
// many in one message.
inline constexpr std::size_t kMaxActivationTokenLength = 256;

enum class TokenCheck {
  kNone,         // empty: no token was given
  kUsable,       // 1 to kMaxActivationTokenLength bytes, each printable ASCII but space
  kTooLong,      // longer than kMaxActivationTokenLength
  kNotPrintable, // a byte outside 0x21..0x7E: a space, a control character, non-ASCII
};

TokenCheck check_activation_token(std::string_view token);

// The line written when a token is not taken (its check is kTooLong or kNotPrintable):
// "ignored the activation token {where}: {reason}", e.g. where = "in
// XDG_ACTIVATION_TOKEN". The reason gives the token's length and never quotes it.
std::string ignored_token_line(std::string_view where, std::string_view token, TokenCheck check);

}  // namespace corvellan::instance
