// SPDX-License-Identifier: MIT
#pragma once
// The single-instance names on the session bus, all formed from the application
// identifier.

#include <string>
#include <string_view>

namespace corvellan::instance {

inline constexpr std::string_view kInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kMethod = "ExecuteCallback";
// A second interface on the same object, for second launches that carry an activation
// token: `ExecuteCallbackWithPlatformData(as argv, s cwd, a{sv} platform_data)`. It is
// separate so that `org.SingleInstance.DBus` stays exactly `ExecuteCallback`.
inline constexpr std::string_view kActivationInterface = "org.corvellan.SingleInstance.Activation";
inline constexpr std::string_view kActivationMethod = "ExecuteCallbackWithPlatformData";
inline constexpr std::string_view kActivationTokenKey = "activation-token";

// The identifier followed by ".SingleInstance".
std::string well_known_name(std::string_view identifier);

// The well-known name with every '.' replaced by '/', then every '-' by '_', with a
// leading '/' unless it already starts with one.
std::string object_path(std::string_view well_known_name);

}  // namespace corvellan::instance
