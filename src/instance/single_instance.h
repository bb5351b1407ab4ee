// SPDX-License-Identifier: MIT
#pragma once
// The single-instance guard: one shell per login, arbitrated by a well-known name on the
// session bus. The first shell owns the name and serves `ExecuteCallback`; every later
// shell hands its argument vector and working directory to it and ends.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvellan::instance {

enum class Claim {
  kPrimary,    // this process owns the name; start-up goes on
  kForwarded,  // the running shell took the command line; end the process with status 0
  kUnguarded,  // no usable session bus; start-up goes on without a guard
};

// Runs once on the main thread, before anything touches the display. `argv` is the
// process's argument vector as raw bytes, program name first. A second instance
// forwards `argv` and the working directory (as UTF-8 with U+FFFD replacements) and
// waits for the reply, however long it takes. Fails with the bus's error text when the
// identifier gives no valid bus name or a second instance cannot connect, and with
// "failed to forward arguments to the running instance: {}" when the call fails.
//
// The command line goes only to a name owner of this user, addressed by the unique
// name whose uid the bus reported: on a bus that other users can join, the name may be
// another user's. Then (or when the bus cannot tell) the launch writes one line and goes
// on unguarded (kUnguarded), as without a bus.
//
// `activation_token` is what the second instance's launcher gave it to bring a window
// to the front (empty: nothing; the caller passes only one check_activation_token
// takes). With one, the second instance calls
// `ExecuteCallbackWithPlatformData` of kActivationInterface, its platform data holding
// the token under "activation-token"; a running shell that does not serve that
// interface answers UnknownMethod (or UnknownInterface), and the line goes through
// `ExecuteCallback` alone. Without one it calls `ExecuteCallback`.
Result<Claim> claim(std::string_view identifier, const std::vector<std::string>& argv,
                    std::string_view activation_token = {});

// The single-instance callback: the forwarded argument vector, working directory and
// activation token (empty when the call carried none, an `ExecuteCallback` call, or one
// that check_activation_token does not take: that one is dropped with a line).
using Callback = std::function<void(std::vector<std::string> argv, std::string cwd, std::string activation_token)>;

// Starts the primary instance's bus worker thread, which answers each `ExecuteCallback`
// after `callback` has returned on that thread. Calls that arrive before this are held
// until it runs. Does nothing unless `claim` made this process the primary instance;
// only the first call counts.
void serve(Callback callback);

// Gives the name up and closes the connection, so that a shell started next (a relaunch
// after an update) becomes the primary instance. Safe to call from any thread and more
// than once; the process should end soon after. Forwarded command lines that arrive
// afterwards fail in their sender.
void release();

}  // namespace corvellan::instance
