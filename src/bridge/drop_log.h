// SPDX-License-Identifier: MIT
#pragma once
// The lines for dropped bridge calls and messages, bounded: the first kLines drops of a
// window of kWindow each write their own line; the ones after that are counted, and one
// summary line ("dropped 99995 more bridge calls and messages") stands for them once the
// window is over. A page that floods the bridge costs a few lines a second. Pure: the
// caller brings the time and runs summary() when the window ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvellan::bridge {

class DropLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLines = 5;
  static constexpr std::chrono::milliseconds kWindow{1000};

  struct Note {
    bool write = false;   // this drop's own line goes out
    bool held = false;    // the first drop held back since the last summary: run summary() at window_end()
  };
  // One drop at `now`. A window opens at the first drop after the last one ended.
  Note drop(Clock::time_point now);
  // The end of the current window.
  Clock::time_point window_end() const { return end_; }
  // The line for the drops held back since the last summary, if any; it closes their count.
  std::optional<std::string> summary();

 private:
  Clock::time_point end_{};
  std::size_t written_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace corvellan::bridge
