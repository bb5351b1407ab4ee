// SPDX-License-Identifier: MIT
// The window's recovery decisions, as sequences of what the engine reports.
#include "ui/recovery.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvellan::ui {
namespace {

using namespace std::chrono_literals;
using Failure = Recovery::Failure;

constexpr const char* kOrigin = "https://desk.example";
constexpr const char* kDesk = "https://desk.example/desktop";

std::vector<long long> crash_delays(Recovery& r, const std::vector<Recovery::Clock::duration>& at) {
  std::vector<long long> delays;
  const auto start = Recovery::Clock::time_point{};
  for (auto t : at) delays.push_back(r.web_process_ended(start + t).delay.count());
  return delays;
}

TEST(Recovery, RepeatedEndsBackOffAndASettledPageStartsOver) {
  Recovery r(kOrigin, kDesk);
  EXPECT_EQ(crash_delays(r, {0s, 1s, 3s, 7s, 15s}), (std::vector<long long>{0, 1000, 2000, 4000, 8000}));
  // Running for longer than a minute since the last end: the next reloads at once.
  EXPECT_EQ(crash_delays(r, {90s, 91s}), (std::vector<long long>{0, 1000}));

  Recovery capped(kOrigin, kDesk);
  std::vector<Recovery::Clock::duration> often;
  for (int i = 0; i < 12; ++i) often.push_back(std::chrono::seconds(i));
  EXPECT_EQ(crash_delays(capped, often).back(), 60000);
}

TEST(Recovery, ReloadsTheLastCommittedPageOfTheOrigin) {
  Recovery r(kOrigin, kDesk);
  EXPECT_EQ(r.web_process_ended({}).uri, kDesk) << "before anything committed: the first page";
  r.committed("https://desk.example/desktop/inbox?x=1");
  r.committed("corvellan-local://localhost/");  // not of the origin: not brought back
  r.committed("http://desk.example/other");     // other scheme, other origin
  EXPECT_EQ(r.web_process_ended({}).uri, "https://desk.example/desktop/inbox?x=1");

  Recovery elsewhere(kOrigin, "https://other.example/");
  EXPECT_EQ(elsewhere.web_process_ended({}).uri, "") << "nothing of the origin: the view reloads what it has";
}

TEST(Recovery, NetworkFailuresOfTheOriginAreRetriedWithGrowingWaits) {
  Recovery r(kOrigin, kDesk);
  std::vector<long long> waits;
  for (int i = 0; i < 7; ++i) {
    r.load_started(kDesk);
    auto retry = r.load_failed(kDesk, Failure::kNetwork);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->uri, kDesk);
    waits.push_back(retry->delay.count());
    r.load_started(kDesk);  // the engine's error page for the same address
    r.committed(kDesk);
    EXPECT_EQ(r.network_available(), kDesk) << "the error page does not end the retries";
  }
  EXPECT_EQ(waits, (std::vector<long long>{2000, 4000, 8000, 16000, 32000, 60000, 60000}));

  // The retry that works ends them, and the next failure starts at 2 s again.
  r.load_started(kDesk);
  r.committed(kDesk);
  EXPECT_FALSE(r.network_available());
  EXPECT_EQ(r.load_failed(kDesk, Failure::kNetwork)->delay.count(), 2000);
}

struct FailureCase {
  const char* name;
  const char* uri;
  Failure failure;
};
class NotRetried : public testing::TestWithParam<FailureCase> {};
TEST_P(NotRetried, Failure) {
  Recovery r(kOrigin, kDesk);
  EXPECT_FALSE(r.load_failed(GetParam().uri, GetParam().failure));
  EXPECT_FALSE(r.network_available());
}
INSTANTIATE_TEST_SUITE_P(Table, NotRetried,
                         testing::Values(FailureCase{"other_origin", "https://elsewhere.example/", Failure::kNetwork},
                                         FailureCase{"other_port", "https://desk.example:8443/", Failure::kNetwork},
                                         FailureCase{"certificate_or_other", kDesk, Failure::kOther},
                                         FailureCase{"cancelled", kDesk, Failure::kCancelled}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Recovery, GoingElsewhereOrAnotherKindOfFailureEndsTheRetries) {
  Recovery r(kOrigin, kDesk);
  ASSERT_TRUE(r.load_failed(kDesk, Failure::kNetwork));
  r.load_started("https://desk.example/desktop/settings");  // the user went elsewhere
  EXPECT_FALSE(r.network_available());

  ASSERT_TRUE(r.load_failed(kDesk, Failure::kNetwork));
  EXPECT_FALSE(r.load_failed(kDesk, Failure::kOther));
  EXPECT_FALSE(r.network_available());

  // A cancelled load (a navigation the policy refused) leaves a waiting retry alone.
  ASSERT_TRUE(r.load_failed(kDesk, Failure::kNetwork));
  EXPECT_FALSE(r.load_failed(kDesk, Failure::kCancelled));
  EXPECT_EQ(r.network_available(), kDesk);
}

}  // namespace
}  // namespace corvellan::ui
