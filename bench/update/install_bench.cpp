// SPDX-License-Identifier: MIT
// Installing a 100 MB package in place of an installed file in a temporary directory:
// written inside the staging directory, flushed to the disk, swapped in. From a raw ELF
// file and from a gzip tar archive (of a compressible payload, so that making it here
// stays quick; unpacking is then dominated by writing).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "update_helper/install.h"

namespace {

using namespace corvellan::update;
constexpr std::size_t kPackageSize = 100'000'000;

std::string elf_package() {
  std::string bytes(kPackageSize, '\0');
  bytes.replace(0, 4, "\x7F" "ELF");
  for (std::size_t i = 4; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  return bytes;
}

std::string archive_package(const std::string& member) {
  std::string out(member.size() / 2 + (1 << 20), '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "Corvellan_Core.AppImage");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  archive_entry_set_size(e, static_cast<la_int64_t>(member.size()));
  archive_write_header(a, e);
  archive_write_data(a, member.data(), member.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

void run(benchmark::State& state, const std::string& package) {
  std::string dir = (std::filesystem::temp_directory_path() / "corvellan-install-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string installed = dir + "/Corvellan_Core.AppImage";
  const LocationInputs locations{dir, dir, dir, installed, dir};
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(installed, std::ios::binary) << "\x7F" "ELF old";
    chmod(installed.c_str(), 0755);
    state.ResumeTiming();
    auto result = install_update(package, installed, BundleType::kAppImage, locations);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPackageSize));
  std::filesystem::remove_all(dir);
}

void BM_InstallRawElf100MB(benchmark::State& state) {
  static const std::string package = elf_package();
  run(state, package);
}
BENCHMARK(BM_InstallRawElf100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_InstallArchive100MB(benchmark::State& state) {
  static const std::string package = archive_package(elf_package());
  run(state, package);
}
BENCHMARK(BM_InstallArchive100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
