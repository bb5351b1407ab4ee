// SPDX-License-Identifier: MIT
#pragma once
// The one guard for code that C calls back into (GLib sources and signals, GIO method
// calls, WebKit handlers, curl callbacks) and for thread entry points: an exception must
// never unwind through C frames or end the process through std::terminate. What escapes
// becomes one diagnostic line naming the callback, and the callback answers `refusal`.

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvellan {

namespace detail {
// Writes "<where>: <what>" for the exception in flight.
void log_escaped_exception(std::string_view where, std::exception_ptr exception) noexcept;
}  // namespace detail

// Runs `fn()`; when it throws, logs one line and returns `refusal`.
template <typename F, typename R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
R guarded(std::string_view where, R refusal, F&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    detail::log_escaped_exception(where, std::current_exception());
    return refusal;
  }
}

// Runs `fn()`; when it throws, logs one line.
template <typename F>
  requires std::is_void_v<std::invoke_result_t<F&>>
void guarded(std::string_view where, F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    detail::log_escaped_exception(where, std::current_exception());
  }
}

}  // namespace corvellan
