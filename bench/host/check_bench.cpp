// SPDX-License-Identifier: MIT
// The AppImage runtime's check of the host's libraries, on this machine: what it adds to
// every start of the image (the lookup of every library in the table, the loader's cache
// read once), and its parts. The line and the os-release file are read only when a
// library is missing.
#include <benchmark/benchmark.h>

#include "host/check.h"
#include "host/ld_cache.h"
#include "host/loader_search.h"

namespace {

using namespace corvellan::host;

// What end_when_libraries_are_missing does on a system that has everything.
void BM_CheckEveryProgram(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(missing_host_libraries(kEveryProgram, /*confirm=*/true));
}
BENCHMARK(BM_CheckEveryProgram)->Unit(benchmark::kMicrosecond);

void BM_ReadLoaderSearch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(this_systems_loader_search());
}
BENCHMARK(BM_ReadLoaderSearch)->Unit(benchmark::kMicrosecond);

void BM_CacheLookupOneLibrary(benchmark::State& state) {
  const LoaderSearch search = this_systems_loader_search();
  for (auto _ : state) benchmark::DoNotOptimize(ld_cache_paths(search.cache, "libwebkit2gtk-4.1.so.0"));
}
BENCHMARK(BM_CacheLookupOneLibrary)->Unit(benchmark::kMicrosecond);

void BM_FindOneLibrary(benchmark::State& state) {
  const LoaderSearch search = this_systems_loader_search();
  for (auto _ : state) benchmark::DoNotOptimize(loader_finds("libwebkit2gtk-4.1.so.0", search));
}
BENCHMARK(BM_FindOneLibrary)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
