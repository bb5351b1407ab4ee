// SPDX-License-Identifier: MIT
// The navigation decision for a same-origin URL: the cost every in-window navigation pays.
#include <benchmark/benchmark.h>

#include "nav/decision.h"
#include "url/url.h"

namespace {

constexpr const char* kOrigin = "https://desk.example.com";
constexpr const char* kUrl = "https://desk.example.com/desktop/projects/42?tab=overview#summary";

void BM_DecideSameOrigin(benchmark::State& state) {
  auto url = corvellan::url::parse(kUrl);
  if (!url) {
    state.SkipWithError("URL does not parse");
    return;
  }
  for (auto _ : state) {
    auto decision = corvellan::nav::decide(*url, kOrigin);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_DecideSameOrigin);

// What the navigation handler does per navigation: parse the request URI, then decide.
void BM_ParseAndDecideSameOrigin(benchmark::State& state) {
  for (auto _ : state) {
    auto url = corvellan::url::parse(kUrl);
    auto decision = corvellan::nav::decide(*url, kOrigin);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_ParseAndDecideSameOrigin);

void BM_DecideWrapper(benchmark::State& state) {
  auto url = corvellan::url::parse("corvellan://open?u=https%3A%2F%2Fother.example%2Fp%3Fq%3D1%26r%3D2");
  for (auto _ : state) {
    auto decision = corvellan::nav::decide(*url, kOrigin);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_DecideWrapper);

}  // namespace

BENCHMARK_MAIN();
