// SPDX-License-Identifier: MIT
#pragma once
// How the password the user typed into the shell's prompt reaches sudo, and nothing else:
// sudo runs with -A and SUDO_ASKPASS naming the shell's helper program, which fetches the
// password from the installing process (the update helper, corvellan-update) over a
// socket in the installation's private staging directory and prints it for sudo. The
// package installer and its scripts get no copy: their standard input is the null device,
// and the installing process hands the password out once, only to a process of its own
// user whose parent is the sudo it started.
//
// What both sides share: the helper's file name (beside corvellan-update and
// libcorvellan-ui.so), the environment variable naming the socket, the socket's name in
// the staging directory.

#include <cstddef>
#include <string_view>

namespace corvellan::update::askpass {

inline constexpr std::string_view kHelperName = "corvellan-askpass";
inline constexpr const char* kSocketVariable = "CORVELLAN_ASKPASS_SOCKET";
inline constexpr std::string_view kSocketName = "askpass";
// The longest password handed over (the prompt's output is read up to 64 KiB).
inline constexpr std::size_t kPasswordLimit = 64 * 1024;

}  // namespace corvellan::update::askpass
