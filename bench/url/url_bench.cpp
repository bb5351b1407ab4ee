// SPDX-License-Identifier: MIT
// URL parsing throughput on realistic corpora: typical URLs of the shell (web
// application pages, sign-in redirects, wrapper and deep-link URLs, mail, telephone)
// and the inputs of the web-platform-tests URL table (read in place when present).
// The "per_url" counter is the time per parsed URL.

#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "url/url.h"

namespace {

// Times URL parsing, origin extraction and form-value lookup. The parse and origin cases walk a
// whole list of URLs in each iteration, the others handle one string. Each case ends in
// set_per_url with the number of strings handled per iteration, which makes lists of different
// length comparable. The web-platform-tests case depends on a file in the source tree and is
// skipped without it.
const std::vector<std::string> kTypical = {
    "https://app.corvellan.org/desktop",
    "https://app.corvellan.org/desktop/inbox?tab=unread&page=2#message-1234",
    "https://app.corvellan.org/auth/signin?next=%2Fdesktop%2Fsettings",
    "https://accounts.example.com/o/oauth2/v2/auth?client_id=123.apps.example.com&redirect_uri=https%3A%2F%2Fapp.corvellan.org%2Fauth%2Fcallback&response_type=code&scope=openid%20email",
    "https://www.example.com/",
    "https://docs.example.org/guide/getting-started.html#install",
    "https://cdn.example.net/assets/app.3f9a1c.js",
    "https://app.corvellan.org:8443/api/v1/items/42",
    "http://localhost:3000/dev",
    "https://EXAMPLE.com/Path/With/Upper/Case",
    "corvellan://open?u=https%3A%2F%2Fexample.com%2Fpage%3Fq%3D1",
    "corvellan://auth?u=https%3A%2F%2Fapp.corvellan.org%2Fauth%2Fsignin%3Fstate%3Dabc",
    "mailto:support@corvellan.org?subject=Help",
    "tel:+1-555-010-0000",
    "sms:+15550100000?body=Hello",
};

// The base is parsed while loading, so the timed loop pays only for parsing the input against it.
// An empty base means the input is parsed alone.
struct Case {
  std::string input;
  std::optional<corvellan::url::Url> base;
};

// Returns an empty list when the file can't be opened or doesn't hold a JSON array; the caller
// turns that into a skipped benchmark.
std::vector<Case> wpt_corpus() {
  std::ifstream file(CORVELLAN_SOURCE_DIR "/../shared/testdata/url/urltestdata.json", std::ios::binary);
  std::vector<Case> cases;
  if (!file) return cases;
  std::ostringstream text;
  text << file.rdbuf();
  // With exceptions off, bad JSON gives a discarded value, which the is_array test below rejects.
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_array()) return cases;
  for (const auto& row : json) {
    // Entries that aren't objects carry no test case.
    if (!row.is_object()) continue;
    Case c{row.value("input", ""), std::nullopt};
    if (row.contains("base") && row["base"].is_string()) {
      auto base = corvellan::url::parse(row["base"].get<std::string>());
      // A row whose base does not parse is dropped, since its input could not be resolved against
      // it.
      if (!base) continue;
      c.base = std::move(*base);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// The urls argument must equal the strings handled in one iteration. The counter multiplies it by
// the iterations, divides by the time and inverts the result: 15 URLs in a 3 µs pass give 0.2 µs
// per URL.
void set_per_url(benchmark::State& state, std::size_t urls) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls));
  state.counters["per_url"] = benchmark::Counter(static_cast<double>(urls),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_ParseTypical(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& input : kTypical) {
      auto url = corvellan::url::parse(input);
      benchmark::DoNotOptimize(url);
    }
  }
  set_per_url(state, kTypical.size());
}
BENCHMARK(BM_ParseTypical);

void BM_ParseSimpleHttps(benchmark::State& state) {
  const std::string input = "https://app.corvellan.org/desktop/inbox?tab=unread#top";
  for (auto _ : state) {
    auto url = corvellan::url::parse(input);
    benchmark::DoNotOptimize(url);
  }
  set_per_url(state, 1);
}
BENCHMARK(BM_ParseSimpleHttps);

void BM_ParseWptInputs(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the file is read once.
  static const std::vector<Case> cases = wpt_corpus();
  if (cases.empty()) {
    state.SkipWithError("web-platform-tests URL data not available");
    return;
  }
  for (auto _ : state) {
    for (const auto& c : cases) {
      // The pointer leads into the const list, which outlives the loop. Inputs that fail to parse
      // are timed too.
      auto url = corvellan::url::parse(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  set_per_url(state, cases.size());
}
BENCHMARK(BM_ParseWptInputs);

void BM_OriginText(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& input : kTypical) {
      // Given the text, not a parsed Url, and the list includes mail and telephone URLs.
      auto origin = corvellan::url::origin_text(input);
      benchmark::DoNotOptimize(origin);
    }
  }
  set_per_url(state, kTypical.size());
}
BENCHMARK(BM_OriginText);

void BM_FirstFormValue(benchmark::State& state) {
  // The %26 belongs to the value of u; only the bare & before x=1 separates pairs.
  const std::string query = "u=https%3A%2F%2Fexample.com%2Fpage%3Fq%3D1%26r%3D2&x=1";
  for (auto _ : state) {
    auto value = corvellan::url::first_form_value(query, "u");
    benchmark::DoNotOptimize(value);
  }
  set_per_url(state, 1);
}
BENCHMARK(BM_FirstFormValue);

}  // namespace

BENCHMARK_MAIN();
