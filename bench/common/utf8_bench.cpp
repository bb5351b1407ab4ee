// SPDX-License-Identifier: MIT
// UTF-8 checking and lossy decoding on URL-like ASCII, mixed text and ill-formed bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "common/utf8.h"

namespace {

// Times corvellan::is_valid_utf8 and corvellan::utf8_lossy over inputs built once, before main
// runs. Registration stores only the address of each string, and a case reads it when it runs.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s.append(piece);
  return s;
}

const std::string kAscii = repeat("https://app.corvellan.test/api/auth/callback?code=abc123&state=xyz", 16);
const std::string kMixed = repeat("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 text in more than one script ", 16);
// Five kinds of damage: a lead byte with no continuation, a lone continuation byte, a cut
// three-byte sequence, an overlong form (C0 AF) and an encoded surrogate (ED A0 80).
const std::string kIllFormed = repeat("caf\xE9 a\x80 \xE2\x82 \xC0\xAF \xED\xA0\x80 ok ", 16);

void BM_IsValid(benchmark::State& state, const std::string* input) {
  for (auto _ : state) benchmark::DoNotOptimize(corvellan::is_valid_utf8(*input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
}
BENCHMARK_CAPTURE(BM_IsValid, ascii, &kAscii);
BENCHMARK_CAPTURE(BM_IsValid, mixed, &kMixed);

void BM_Lossy(benchmark::State& state, const std::string* input) {
  for (auto _ : state) benchmark::DoNotOptimize(corvellan::utf8_lossy(*input));
  // Counts input bytes, not output, so rates compare across inputs.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
}
BENCHMARK_CAPTURE(BM_Lossy, ascii, &kAscii);
BENCHMARK_CAPTURE(BM_Lossy, mixed, &kMixed);
BENCHMARK_CAPTURE(BM_Lossy, ill_formed, &kIllFormed);

}  // namespace

BENCHMARK_MAIN();
