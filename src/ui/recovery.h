// SPDX-License-Identifier: MIT
#pragma once
// What a window does by itself to stay on its origin's page: it reloads the page after
// its web content process ended, and retries a load that failed at the network level.
// Pure: the window reports what happened and acts on what it is told.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvellan::ui {

class Recovery {
 public:
  using Clock = std::chrono::steady_clock;
  using Delay = std::chrono::milliseconds;

  // Repeated ends of the web process wait 1 s, 2 s, 4 s … before the reload (the first
  // reloads at once); an end more than kSettled after the one before starts over.
  static constexpr Delay kFirstCrashBackoff{1000};
  static constexpr Delay kSettled{60000};
  // Network failures are retried after 2 s, 4 s … .
  static constexpr Delay kFirstRetry{2000};
  static constexpr Delay kMaxDelay{60000};

  enum class Failure {
    kNetwork,    // connection refused, host not found, network unreachable, …
    kOther,      // any other failure; the engine shows its error page
    kCancelled,  // cancelled or refused by policy; no error page
  };

  struct Reload {
    std::string uri;
    Delay delay;
  };

  // `origin`: the origin text of the pages kept alive; `initial_uri`: the window's first
  // page, reloaded after a crash before any page of the origin committed.
  Recovery(std::string origin, std::string_view initial_uri);

  // A load of `uri` started: a load of another page than the one being retried ends the
  // retries (the user or the page went elsewhere).
  void load_started(std::string_view uri);
  // A document committed. The engine's error page, committed after a failure, does not
  // count; any other document ends the retries and, when on the origin, is what a
  // reload brings back.
  void committed(std::string_view uri);
  // A load failed before its document committed: a retry of `uri` when it is on the
  // origin and the failure is at the network level.
  std::optional<Reload> load_failed(std::string_view uri, Failure failure);
  // The web content process ended at `now`: the page to reload and when.
  Reload web_process_ended(Clock::time_point now);
  // The network came back: the page to retry at once, when a retry is waiting.
  std::optional<std::string> network_available() const;

 private:
  bool on_origin(std::string_view uri) const;

  std::string origin_;
  std::string last_good_;                 // the last committed page of the origin
  std::optional<std::string> retrying_;   // the page retried after network failures
  Delay next_retry_ = kFirstRetry;
  bool error_page_expected_ = false;
  int crashes_ = 0;                       // ends of the web process in a row
  std::optional<Clock::time_point> last_crash_;
};

}  // namespace corvellan::ui
