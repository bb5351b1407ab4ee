// SPDX-License-Identifier: MIT
#include "ui/recovery.h"

#include <algorithm>

#include "url/url.h"

namespace corvellan::ui {

// Decides which page to load again and after what delay, keeping separate backoffs for failed
// loads and ended web processes. A failed load on the origin starts or continues a retry, which a
// real commit ends. load_failed must come before the error page's commit, since it sets the flag
// that makes committed ignore that one.
Recovery::Recovery(std::string origin, std::string_view initial_uri) : origin_(std::move(origin)) {
  if (on_origin(initial_uri)) last_good_ = initial_uri;
}

bool Recovery::on_origin(std::string_view uri) const {
  const auto origin = url::origin_text(uri);
  return origin && *origin == origin_;
}

void Recovery::load_started(std::string_view uri) {
  if (retrying_ && uri != *retrying_) {
    retrying_.reset();
    error_page_expected_ = false;
  }
}

void Recovery::committed(std::string_view uri) {
  if (error_page_expected_) {
    error_page_expected_ = false;
    return;
  }
  retrying_.reset();
  next_retry_ = kFirstRetry;
  if (on_origin(uri)) last_good_ = uri;
}

std::optional<Recovery::Reload> Recovery::load_failed(std::string_view uri, Failure failure) {
  // After a cancelled load no error page commits; expecting one would swallow the next real
  // commit.
  error_page_expected_ = failure != Failure::kCancelled;
  if (failure != Failure::kNetwork || !on_origin(uri)) {
    if (failure != Failure::kCancelled) retrying_.reset();
    return std::nullopt;
  }
  if (!retrying_ || *retrying_ != uri) {
    retrying_ = std::string(uri);
    next_retry_ = kFirstRetry;
  }
  const Delay delay = next_retry_;
  // Waits run 2, 4, 8, 16, 32, then 60 s.
  next_retry_ = std::min(next_retry_ * 2, kMaxDelay);
  return Reload{*retrying_, delay};
}

Recovery::Reload Recovery::web_process_ended(Clock::time_point now) {
  if (last_crash_ && now - *last_crash_ > kSettled) crashes_ = 0;
  last_crash_ = now;
  Delay delay{0};
  // crashes_ counts earlier ends: 1 gives 1 s, 3 gives 4 s, 7 is cut from 64 to 60 s. Capping the
  // shift at 16 avoids overflow.
  if (crashes_ > 0) delay = std::min<Delay>(kFirstCrashBackoff * (1 << std::min(crashes_ - 1, 16)), kMaxDelay);
  ++crashes_;
  // A page that had been retried is gone with its process: what comes back is the last
  // good page.
  retrying_.reset();
  error_page_expected_ = false;
  return Reload{last_good_, delay};
}

std::optional<std::string> Recovery::network_available() const { return retrying_; }

}  // namespace corvellan::ui
