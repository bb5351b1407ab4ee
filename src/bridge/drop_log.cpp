// SPDX-License-Identifier: MIT
#include "bridge/drop_log.h"

namespace corvellan::bridge {

DropLog::Note DropLog::drop(Clock::time_point now) {
  // While drops are held back their window stays open until its summary is written, so
  // that every drop is either written or counted in exactly one summary.
  if (held_ == 0 && now >= end_) {
    end_ = now + kWindow;
    written_ = 0;
  }
  if (held_ == 0 && written_ < kLines) {
    ++written_;
    return {true, false};
  }
  ++held_;
  return {false, held_ == 1};
}

std::optional<std::string> DropLog::summary() {
  if (held_ == 0) return std::nullopt;
  std::string line = "dropped " + std::to_string(held_) + " more bridge calls and messages";
  held_ = 0;
  return line;
}

}  // namespace corvellan::bridge
